-- Nothing to undo: the cleared distances are not restored.
SELECT 1;
