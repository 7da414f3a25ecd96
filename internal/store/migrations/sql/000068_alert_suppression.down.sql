DROP TABLE IF EXISTS alert_suppression;
