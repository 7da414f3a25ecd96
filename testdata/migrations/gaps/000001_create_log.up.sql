CREATE TABLE mig_log (seq SERIAL PRIMARY KEY, version INTEGER NOT NULL, pid INTEGER NOT NULL DEFAULT pg_backend_pid());
INSERT INTO mig_log (version) VALUES (1);
