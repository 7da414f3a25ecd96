DROP INDEX IF EXISTS idx_alert_instance_fired_at;
