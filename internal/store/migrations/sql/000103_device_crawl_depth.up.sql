-- Nothing to do: device.crawl_depth is created by version 2.
SELECT 1;
