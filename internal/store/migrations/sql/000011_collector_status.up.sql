-- Nothing to do: collector_config.status, last_seen and last_error are created by version 4.
SELECT 1;
