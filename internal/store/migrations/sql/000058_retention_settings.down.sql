DELETE FROM system_setting WHERE key IN (
    'retention.alerts_days',
    'retention.incidents_days',
    'retention.user_sessions_days');
