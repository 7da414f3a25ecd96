-- Nothing to undo: the cleared latches stay cleared.
SELECT 1;
