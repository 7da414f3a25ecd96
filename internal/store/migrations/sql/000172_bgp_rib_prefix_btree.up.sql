CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_bgp_rib_prefix ON bgp_rib_entry (prefix);
