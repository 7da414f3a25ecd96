-- Nothing to do: device.is_collector is created by version 2.
SELECT 1;
