DROP TABLE IF EXISTS ssh_session_log;
DROP TABLE IF EXISTS ssh_session;
