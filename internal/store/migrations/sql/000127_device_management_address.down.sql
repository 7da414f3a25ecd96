DROP TABLE IF EXISTS device_address;
