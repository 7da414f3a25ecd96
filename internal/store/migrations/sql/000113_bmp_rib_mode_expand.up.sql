-- Nothing to do: bmp_target_rib_mode_check is created by version 91 with its five values.
SELECT 1;
