DROP TABLE IF EXISTS alert_instance;
DROP TABLE IF EXISTS alert_rule;
