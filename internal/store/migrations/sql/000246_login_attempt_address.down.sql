DROP TABLE IF EXISTS login_attempt_address;
