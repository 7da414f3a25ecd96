-- Neighbour rows resolved to their own local device (an LLDP hairpin) are loops that
-- resolution no longer produces; clearing the far end lets resolution fill it again.
UPDATE l2_neighbor
SET remote_device_id = NULL
WHERE remote_device_id = local_device_id;
