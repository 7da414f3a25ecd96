DROP TRIGGER IF EXISTS trg_alert_instance_total_truncate ON alert_instance;
DROP TRIGGER IF EXISTS trg_alert_instance_total_delete ON alert_instance;
DROP TRIGGER IF EXISTS trg_alert_instance_total_insert ON alert_instance;
DROP FUNCTION IF EXISTS alert_instance_total_emptied();
DROP FUNCTION IF EXISTS alert_instance_total_removed();
DROP FUNCTION IF EXISTS alert_instance_total_added();
DROP TABLE IF EXISTS alert_instance_total;
