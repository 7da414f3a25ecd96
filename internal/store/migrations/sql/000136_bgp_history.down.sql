-- Drops the month partitions and the default partitions with their tables.
DROP TABLE IF EXISTS bgp_peer_history;
DROP TABLE IF EXISTS bgp_best_path_history;
