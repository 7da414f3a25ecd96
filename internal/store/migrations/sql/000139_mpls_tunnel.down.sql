DROP TABLE IF EXISTS mpls_tunnel_hop;
DROP TABLE IF EXISTS mpls_tunnel;
