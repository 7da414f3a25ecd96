DROP TABLE IF EXISTS bgpls_policy;
