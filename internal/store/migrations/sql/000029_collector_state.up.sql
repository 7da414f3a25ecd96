-- Nothing to do: collector_config.collector_state is created by version 4.
SELECT 1;
