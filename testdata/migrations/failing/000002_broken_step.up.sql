CREATE TABLE half_done (id INTEGER);
INSERT INTO mig_log (version) VALUES (2);
SELECT no_such_column FROM mig_log;
