DROP TABLE IF EXISTS device_area_membership;
DROP TABLE IF EXISTS stub_network;
DROP TABLE IF EXISTS link;
DROP TRIGGER IF EXISTS trg_interface_prefix_length ON interface;
DROP TABLE IF EXISTS interface;
DROP FUNCTION IF EXISTS interface_set_prefix_length();
DROP FUNCTION IF EXISTS interface_prefix_length_from_mask(INET);
DROP TABLE IF EXISTS device;
