-- Nothing to do: l2_neighbor.remote_platform is created by version 70.
SELECT 1;
