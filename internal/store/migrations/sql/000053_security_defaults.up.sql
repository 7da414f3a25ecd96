-- Stricter defaults: special characters required, five failed logins lock a name for
-- fifteen minutes. Only values still at the earlier defaults ("false", 0) are raised;
-- anything an operator chose stays. Missing keys are seeded.
UPDATE system_setting SET value = 'true', updated_at = NOW()
WHERE key = 'security.require_special_char' AND value = 'false';
UPDATE system_setting SET value = '5', updated_at = NOW()
WHERE key = 'security.max_login_attempts' AND value = '0';
UPDATE system_setting SET value = '15', updated_at = NOW()
WHERE key = 'security.lockout_duration_minutes' AND value = '0';

INSERT INTO system_setting (key, value) VALUES
    ('security.require_special_char', 'true'),
    ('security.max_login_attempts', '5'),
    ('security.lockout_duration_minutes', '15')
ON CONFLICT (key) DO NOTHING;
