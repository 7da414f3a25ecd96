DELETE FROM system_setting WHERE key IN (
    'snmp.counters_enabled',
    'snmp.discovery_enabled');
