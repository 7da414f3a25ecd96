-- Nothing to do: interface.area_id is created by version 2.
SELECT 1;
