-- Nothing to do: network.mpls_discovery and its check are created by version 1.
SELECT 1;
