DROP TABLE IF EXISTS external_route;
DROP TABLE IF EXISTS asbr_entry;
DROP TABLE IF EXISTS inter_area_route;
