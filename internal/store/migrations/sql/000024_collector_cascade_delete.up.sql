-- Nothing to do: collector_config.area_id is created with ON DELETE CASCADE by version 4.
SELECT 1;
