-- The DUAL distance columns of eigrp_route are created by version 151. Rows stored
-- before the writer learnt the rule carry the saturated MIB value 4294967295, or a
-- distance on a route without successors, as a feasible distance; both mean there is
-- no feasible successor.
UPDATE eigrp_route
SET fdistance = NULL
WHERE fdistance IS NOT NULL
  AND (fdistance = 4294967295 OR successors = 0);
