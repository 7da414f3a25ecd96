-- Nothing to do: idx_interface_area_updated is created by version 2.
SELECT 1;
