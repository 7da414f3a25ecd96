DROP TABLE IF EXISTS lsdb_header;
