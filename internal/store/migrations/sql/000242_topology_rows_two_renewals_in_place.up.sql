-- Room on each page for two more versions of every row it holds. A renewal can only
-- reuse the space of the previous one once no open transaction can still see it; the
-- background reads that follow a snapshot (its history record, the next-hop identities)
-- often still hold it when the next snapshot renews the area, and with room for one
-- version only about one renewal in ten then left its page and added an entry to every
-- index of the table. Pages written before this version keep their packing until they
-- are rewritten.
ALTER TABLE device SET (fillfactor = 33);
ALTER TABLE interface SET (fillfactor = 33);
ALTER TABLE link SET (fillfactor = 33);
ALTER TABLE stub_network SET (fillfactor = 33);
ALTER TABLE device_address SET (fillfactor = 33);
