-- Nothing to do: traffic rules keep their threshold and metric in alert_rule.condition, created by version 18.
SELECT 1;
