-- Nothing to do: network.l2_crawl_max_depth is created by version 1.
SELECT 1;
