DROP TABLE IF EXISTS ssh_known_host;
