-- Nothing to do: l2_neighbor.remote_device_id and the indexes of the resolution sweep are created by version 70.
SELECT 1;
