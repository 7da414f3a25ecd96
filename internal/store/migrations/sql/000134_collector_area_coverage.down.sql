DROP TABLE IF EXISTS collector_area_coverage;
