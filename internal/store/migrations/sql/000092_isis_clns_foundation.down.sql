DROP TABLE IF EXISTS isis_area_address;
