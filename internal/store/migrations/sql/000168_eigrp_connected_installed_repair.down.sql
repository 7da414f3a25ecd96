-- Nothing to undo: the cleared values are not restored.
SELECT 1;
