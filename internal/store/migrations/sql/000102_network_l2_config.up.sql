-- Nothing to do: the layer-2 settings of network (l2_enrichment_enabled, l2_crawl_enabled, the two layer-2 credential profiles, l2_crawl_interval_hours, l2_stale_hours) are created by version 1.
SELECT 1;
