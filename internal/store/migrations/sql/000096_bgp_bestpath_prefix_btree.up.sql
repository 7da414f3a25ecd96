CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_bgp_best_path_as_prefix ON bgp_best_path (as_id, prefix, device_id);
