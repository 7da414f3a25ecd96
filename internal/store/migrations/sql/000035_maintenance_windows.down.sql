DROP TABLE IF EXISTS maintenance_window;
