-- Nothing to do: device_area_membership.no_transit is created by version 2.
SELECT 1;
