-- Whether the web terminal may fall back to telnet when SSH fails; off by default.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('ssh.allow_telnet_fallback', 'false')
ON CONFLICT (key) DO NOTHING;
