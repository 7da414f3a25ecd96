-- Nothing to do: bmp_target.protocol_instance_id with its index, and the timer and notification columns of bgp_peer, are created by version 91.
SELECT 1;
