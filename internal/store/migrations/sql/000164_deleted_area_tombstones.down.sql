DROP TABLE IF EXISTS deleted_area;
