-- Nothing to do: l2_neighbor.hidden is created by version 70.
SELECT 1;
