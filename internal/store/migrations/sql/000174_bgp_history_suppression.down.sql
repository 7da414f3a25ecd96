DROP TABLE IF EXISTS bgp_history_suppression;
