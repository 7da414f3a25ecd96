-- How the SNMP poller and the views name devices.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('display.device_name_mode', 'hostname')
ON CONFLICT (key) DO NOTHING;
