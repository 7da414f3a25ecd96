DELETE FROM system_setting WHERE key IN (
    'security.min_password_length',
    'security.require_uppercase',
    'security.require_number',
    'security.require_special_char',
    'security.max_login_attempts',
    'security.lockout_duration_minutes');
