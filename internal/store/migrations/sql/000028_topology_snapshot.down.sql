DROP TABLE IF EXISTS topology_snapshot;
