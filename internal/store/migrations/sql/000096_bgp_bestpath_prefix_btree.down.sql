DROP INDEX CONCURRENTLY IF EXISTS idx_bgp_best_path_as_prefix;
