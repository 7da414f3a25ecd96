-- Nothing to undo: the up step changes nothing.
SELECT 1;
