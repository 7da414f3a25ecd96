ALTER TABLE eigrp_route RESET (fillfactor);
