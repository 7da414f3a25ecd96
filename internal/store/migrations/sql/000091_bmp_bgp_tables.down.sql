DROP TABLE IF EXISTS bgp_rib_entry;
DROP TABLE IF EXISTS bgp_best_path;
DROP TABLE IF EXISTS bgp_peer;
DROP TABLE IF EXISTS bmp_target;
