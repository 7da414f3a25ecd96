-- Nothing to do: bgp_best_path is created by version 91 with device_id not null and in its primary key, and version 96 builds the AS-and-prefix index with the device.
SELECT 1;
