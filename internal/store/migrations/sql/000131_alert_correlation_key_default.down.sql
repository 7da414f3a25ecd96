-- Nothing to undo: the keys filled in are those the writer would have given.
SELECT 1;
