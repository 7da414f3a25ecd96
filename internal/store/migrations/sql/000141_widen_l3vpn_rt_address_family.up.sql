-- Nothing to do: mpls_l3vpn_rt.address_family is created as VARCHAR(64) by version 140.
SELECT 1;
