-- Nothing to do: the SNMP columns of interface (if_index, if_name, if_descr, if_alias,
-- speed_mbps) are created by version 2; the latest counters live in
-- interface_stats_latest (version 25) and the hourly history in utilization_history
-- (version 39).
SELECT 1;
