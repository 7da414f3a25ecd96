-- Nothing to do: isis_area_address is created by version 92 with its final area-address check.
SELECT 1;
