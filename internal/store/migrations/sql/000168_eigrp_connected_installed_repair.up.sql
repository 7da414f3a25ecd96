-- Connected routes (next hop 0.0.0.0) have no successor to compare with the RIB, so
-- they carry neither an installed flag nor a RIB next-hop set. Rows written before
-- that rule get both cleared to unknown.
UPDATE eigrp_route
SET installed = NULL,
    alt_next_hops = NULL
WHERE next_hop = INET '0.0.0.0'
  AND (installed IS NOT NULL OR alt_next_hops IS NOT NULL);
