DELETE FROM system_setting WHERE key IN (
    'snmp.stats_retention_days');
