-- Nothing to do: idx_alert_instance_entity_dedup is created by version 18.
SELECT 1;
