ALTER TABLE bmp_target DROP COLUMN IF EXISTS exporter_prepends_local_as;
