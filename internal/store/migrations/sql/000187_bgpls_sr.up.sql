-- Nothing to do: the segment-routing columns of bgpls_node, bgpls_link and
-- bgpls_prefix are created by version 184.
SELECT 1;
