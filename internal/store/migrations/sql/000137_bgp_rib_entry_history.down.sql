-- Drops the month partitions and the default partition with the table.
DROP TABLE IF EXISTS bgp_rib_entry_history;
