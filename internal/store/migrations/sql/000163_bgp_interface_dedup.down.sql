-- Nothing to undo: the removed duplicates are not restored.
SELECT 1;
