-- Every counter run rewrites each interface's row. Free space on its page lets the
-- new version stay there, a heap-only update that touches neither index. Pages
-- written from now on keep the space; a rewrite of the table gives it to all.
ALTER TABLE interface_stats_latest SET (fillfactor = 50);
