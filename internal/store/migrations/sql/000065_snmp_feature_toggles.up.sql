-- Global switches of SNMP counter polling and interface discovery.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('snmp.counters_enabled', 'true'),
    ('snmp.discovery_enabled', 'true')
ON CONFLICT (key) DO NOTHING;
