-- Whether the target's BMP exporter was seen writing the monitored router's own AS in
-- front of the paths of routes it learned over eBGP (the server then reads those paths
-- without that first hop).
ALTER TABLE bmp_target ADD COLUMN IF NOT EXISTS exporter_prepends_local_as BOOLEAN NOT NULL DEFAULT FALSE;
