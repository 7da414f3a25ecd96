-- Nothing to do: bgp_rib_entry is created by version 91 with its final set of
-- indexes, which holds none of the duplicates this step once removed.
SELECT 1;
