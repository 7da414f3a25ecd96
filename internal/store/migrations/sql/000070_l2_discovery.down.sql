DROP TABLE IF EXISTS l2_discovered_neighbor;
DROP TABLE IF EXISTS l2_neighbor;
