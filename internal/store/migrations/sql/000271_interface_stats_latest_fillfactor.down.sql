ALTER TABLE interface_stats_latest RESET (fillfactor);
