-- The SNMP discovery interval is set per network (network.discovery_interval_hours) and
-- in the poller's configuration file; a deployment-wide "snmp.discovery_interval*"
-- setting row is dead. This set never seeds one; the delete only matters where an
-- older installation still has it. snmp.discovery_enabled is not touched.
DELETE FROM system_setting WHERE key LIKE 'snmp.discovery\_interval%';
