DROP TABLE IF EXISTS system_setting;
