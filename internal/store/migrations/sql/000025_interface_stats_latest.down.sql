DROP TABLE IF EXISTS interface_stats_latest;
