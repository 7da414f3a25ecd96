-- Nothing to do: idx_bmp_target_as_id is created by version 91.
SELECT 1;
