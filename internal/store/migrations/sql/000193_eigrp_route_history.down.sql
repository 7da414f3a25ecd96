DROP TABLE IF EXISTS eigrp_route_snapshot;
