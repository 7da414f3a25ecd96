-- Nothing to do: eigrp_route.alt_next_hops and installed are created by version 151.
SELECT 1;
