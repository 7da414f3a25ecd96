-- Room on each page for a second version of every row it holds. Every snapshot of an
-- area renews last_seen and updated_at of each device, interface, link and stub
-- network it still carries, and updated_at of each management address candidate it
-- derives; no index covers the columns renewed, so the renewal is a heap-only update
-- whenever the new version fits on the row's page. With 0-20% of
-- a page spare only the first rows of a page fitted: the rest moved to new pages and
-- added an entry to every index of the table (the interface table has a dozen, three of
-- them trigram indexes) on each snapshot. Half a page keeps every renewal in place.
-- Pages written before this version keep their packing until they are rewritten.
ALTER TABLE device SET (fillfactor = 50);
ALTER TABLE interface SET (fillfactor = 50);
ALTER TABLE link SET (fillfactor = 50);
ALTER TABLE stub_network SET (fillfactor = 50);
ALTER TABLE device_address SET (fillfactor = 50);
