-- The per-target poll interval gave way to effective_interval_seconds (version 21).
-- snmp_target is created without the old column, so this only matters where an older
-- schema still has it.
ALTER TABLE snmp_target DROP COLUMN IF EXISTS poll_interval_seconds;
