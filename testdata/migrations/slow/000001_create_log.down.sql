DROP TABLE mig_log;
