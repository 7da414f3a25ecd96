-- Nothing to undo: rows keep their repaired bounds.
SELECT 1;
