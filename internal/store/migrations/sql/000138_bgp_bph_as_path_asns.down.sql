-- Nothing to undo: the filled lists are those the writers store.
SELECT 1;
