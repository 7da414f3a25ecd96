DROP TABLE IF EXISTS area;
DROP TABLE IF EXISTS protocol_instance;
DROP TABLE IF EXISTS routing_domain;
DROP TABLE IF EXISTS autonomous_system;
DROP TABLE IF EXISTS network;
