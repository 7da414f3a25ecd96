-- Nothing to do: stub_network, device_area_membership and inter_area_route carry their
-- fillfactor and autovacuum settings since versions 2 and 20.
SELECT 1;
