-- Back to the earlier defaults where the values are still the ones this step set.
UPDATE system_setting SET value = 'false', updated_at = NOW()
WHERE key = 'security.require_special_char' AND value = 'true';
UPDATE system_setting SET value = '0', updated_at = NOW()
WHERE key = 'security.max_login_attempts' AND value = '5';
UPDATE system_setting SET value = '0', updated_at = NOW()
WHERE key = 'security.lockout_duration_minutes' AND value = '15';
