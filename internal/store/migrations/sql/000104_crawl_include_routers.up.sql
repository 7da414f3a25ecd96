-- Nothing to do: network.l2_crawl_include_routers is created by version 1.
SELECT 1;
