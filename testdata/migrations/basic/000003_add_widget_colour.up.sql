ALTER TABLE widget ADD COLUMN colour TEXT;
INSERT INTO mig_log (version) VALUES (3);
