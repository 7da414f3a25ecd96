-- The network's SNMP columns are created by version 1; this step seeds the global
-- fallback credential setting.
-- The deployment-wide SNMP fallback credential profile; empty means none.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('snmp.fallback_credential_profile_id', '')
ON CONFLICT (key) DO NOTHING;
