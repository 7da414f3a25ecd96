-- Nothing to do: alert_instance.correlation_key and idx_alert_instance_correlation are created by version 18.
SELECT 1;
