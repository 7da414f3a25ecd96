-- Nothing to do: area.area_id is created as VARCHAR(50) by version 1.
SELECT 1;
