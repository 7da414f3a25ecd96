DROP TABLE IF EXISTS topology_event;
