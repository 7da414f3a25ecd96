DELETE FROM mig_log WHERE version = 5;
