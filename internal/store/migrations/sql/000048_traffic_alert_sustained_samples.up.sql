-- Nothing to do: a traffic rule's sustained_samples lives in alert_rule.condition, created by version 18.
SELECT 1;
