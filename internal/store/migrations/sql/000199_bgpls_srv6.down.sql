DROP TABLE IF EXISTS bgpls_srv6_sid;
