DROP TABLE IF EXISTS mpls_pseudowire;
