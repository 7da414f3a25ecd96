-- Nothing to do: l2_neighbor.lag_if_name is created by version 70.
SELECT 1;
