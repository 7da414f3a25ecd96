DROP TABLE IF EXISTS sr_adj_sid;
DROP TABLE IF EXISTS sr_prefix_sid;
DROP TABLE IF EXISTS sr_capability;
