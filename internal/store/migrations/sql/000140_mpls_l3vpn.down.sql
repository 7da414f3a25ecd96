DROP INDEX IF EXISTS idx_mpls_l3vpn_rt_value;
DROP INDEX IF EXISTS idx_mpls_l3vpn_rt_vrf;
DROP INDEX IF EXISTS idx_mpls_l3vpn_vrf_device;
DROP INDEX IF EXISTS idx_mpls_l3vpn_vrf_network;
DROP TABLE IF EXISTS mpls_l3vpn_rt;
DROP TABLE IF EXISTS mpls_l3vpn_vrf;
