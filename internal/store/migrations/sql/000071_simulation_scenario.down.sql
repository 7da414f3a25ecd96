DROP TABLE IF EXISTS simulation_scenario;
