-- Drops the month partitions and the default partition with the table.
DROP TABLE IF EXISTS utilization_history;
