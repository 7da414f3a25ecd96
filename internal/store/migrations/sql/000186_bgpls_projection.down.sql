-- Nothing to undo: the placements stay.
SELECT 1;
