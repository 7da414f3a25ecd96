-- Nothing to undo: the recorded reasons stay.
SELECT 1;
