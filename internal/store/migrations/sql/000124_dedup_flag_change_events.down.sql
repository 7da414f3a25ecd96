-- Nothing to undo: the deleted repeats are not restored.
SELECT 1;
