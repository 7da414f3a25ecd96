DROP TABLE IF EXISTS bgp_peer_stat_history;
