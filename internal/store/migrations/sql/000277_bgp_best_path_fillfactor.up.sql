-- Room on each page for a second version of every best path it holds. A new path of
-- another peer often rewrites a prefix's best path with only its unindexed columns
-- changed (the equal-cost count, the deciding step, the time), and a session's new
-- dump rewrites every row with the same values: such an update is heap-only when the
-- new version fits on the old one's page, and then adds nothing to the table's eight
-- indexes. At the default of 100 a bulk-loaded table has no room, and every such
-- update added an entry to each index.
ALTER TABLE bgp_best_path SET (fillfactor = 50);
