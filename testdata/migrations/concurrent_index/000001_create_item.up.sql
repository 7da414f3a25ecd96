CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO item SELECT g, 'item ' || g FROM generate_series(1, 1000) AS g;
