-- Nothing to undo: the dropped column is not part of this schema.
SELECT 1;
