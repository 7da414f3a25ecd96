DROP TABLE IF EXISTS notification_log;
DROP TABLE IF EXISTS alert_rule_notification;
DROP TABLE IF EXISTS notification_channel;
