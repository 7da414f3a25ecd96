-- Nothing to undo: the cleared self references are not restored.
SELECT 1;
