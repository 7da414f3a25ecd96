-- Nothing to do: the per-network enrichment switches of network (l2_enrichment_enabled, counters_enabled, discovery_enabled) are created by version 1.
SELECT 1;
