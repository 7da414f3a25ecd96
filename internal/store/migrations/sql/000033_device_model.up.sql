-- Nothing to do: device.model and device.vendor are created by version 2.
SELECT 1;
