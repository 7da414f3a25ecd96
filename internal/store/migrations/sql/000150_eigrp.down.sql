DROP TABLE IF EXISTS eigrp_neighbor;
