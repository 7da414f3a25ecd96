DROP TABLE IF EXISTS srv6_locator;
DROP TABLE IF EXISTS srv6_observation;
