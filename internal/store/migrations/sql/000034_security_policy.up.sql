-- The password policy and the lock-out settings. Special characters are not yet
-- required and lock-out is off (0); version 53 raises both to their defaults.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('security.min_password_length', '8'),
    ('security.require_uppercase', 'true'),
    ('security.require_number', 'true'),
    ('security.require_special_char', 'false'),
    ('security.max_login_attempts', '0'),
    ('security.lockout_duration_minutes', '0')
ON CONFLICT (key) DO NOTHING;
