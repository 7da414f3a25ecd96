ALTER TABLE bgp_rib_entry SET (fillfactor = 80);
