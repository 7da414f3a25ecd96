-- alert_instance.correlation_key is created NOT NULL DEFAULT '' by version 18. An
-- instance without a correlation key is grouped under its own entity key, as the writer
-- does for new instances; rows already carrying a key keep it.
UPDATE alert_instance SET correlation_key = entity_key WHERE correlation_key = '';
