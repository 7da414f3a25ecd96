-- Nothing to do: network.l2_enrichment_interval_hours is created by version 1.
SELECT 1;
