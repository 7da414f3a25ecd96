-- Nothing to undo: the filled entity IDs are correct and stay.
SELECT 1;
