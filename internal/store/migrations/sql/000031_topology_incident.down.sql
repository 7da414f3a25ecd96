DROP TABLE IF EXISTS topology_incident_event;
DROP TABLE IF EXISTS topology_incident;
