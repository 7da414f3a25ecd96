-- Nothing to do: the per-network intervals of network (discovery_interval_hours, counters_interval_minutes, l2_enrichment_interval_hours, l2_crawl_interval_hours, counters_poll_interval_seconds) are created by version 1.
SELECT 1;
