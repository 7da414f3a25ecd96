-- Days of hourly interface utilisation kept (whole month partitions are dropped).
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('snmp.stats_retention_days', '30')
ON CONFLICT (key) DO NOTHING;
