SELECT pg_sleep(0.5);
INSERT INTO mig_log (version) VALUES (2);
