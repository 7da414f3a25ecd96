-- Days kept of alert instances, incidents and user sessions.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('retention.alerts_days', '90'),
    ('retention.incidents_days', '90'),
    ('retention.user_sessions_days', '90')
ON CONFLICT (key) DO NOTHING;
