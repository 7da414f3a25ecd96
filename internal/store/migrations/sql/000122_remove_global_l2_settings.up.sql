-- The layer-2 enrichment and crawl settings are per network (columns of network), so
-- deployment-wide "l2.*" setting rows are dead: nothing reads them and the settings API
-- cannot write them. This set never seeds such a row; the delete only matters where an
-- older installation still has one.
DELETE FROM system_setting WHERE key LIKE 'l2.%';
