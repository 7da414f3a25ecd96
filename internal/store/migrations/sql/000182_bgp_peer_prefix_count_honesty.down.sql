-- Nothing to undo: the cleared counts are not restored.
SELECT 1;
