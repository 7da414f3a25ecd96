-- Nothing to do: idx_bgp_best_path_source_peer is created by version 91.
SELECT 1;
