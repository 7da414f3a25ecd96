-- Nothing to do: collector_config.last_data_at is created by version 4.
SELECT 1;
