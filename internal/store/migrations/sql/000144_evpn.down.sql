DROP TABLE IF EXISTS evpn_ethernet_segment;
DROP TABLE IF EXISTS evpn_member;
DROP TABLE IF EXISTS evpn_instance_rt;
DROP TABLE IF EXISTS evpn_instance;
