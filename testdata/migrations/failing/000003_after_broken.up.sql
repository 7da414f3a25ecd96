CREATE TABLE after_broken (id INTEGER);
INSERT INTO mig_log (version) VALUES (3);
