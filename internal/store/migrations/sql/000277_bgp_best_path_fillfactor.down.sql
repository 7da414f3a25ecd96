ALTER TABLE bgp_best_path RESET (fillfactor);
