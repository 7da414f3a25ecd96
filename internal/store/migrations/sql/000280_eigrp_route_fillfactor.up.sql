-- Every complete route walk rewrites each route's row of the device (its last sighting
-- at least). Free space on the row's page lets the new version stay there, a heap-only
-- update that touches none of the table's five indexes. Pages written from now on keep
-- the space; a rewrite of the table gives it to all.
ALTER TABLE eigrp_route SET (fillfactor = 50);
