-- Nothing to do: collector_config is created by version 4 with the area rule and the
-- partial index on discovery_mode that EIGRP recorders need.
SELECT 1;
