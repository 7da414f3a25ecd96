-- Room on each page for a second version of every row it holds: a peer's table is
-- refreshed whole (every row gets a new last_seen, often new attributes), and only a
-- version that fits beside the old one on the same page is a heap-only update. At 80
-- most of a full refresh moved rows to new pages, added an entry to both indexes for
-- each of them and left the table three times its size after a few refreshes; at 50
-- every refresh stays on its page and the table keeps its size.
ALTER TABLE bgp_rib_entry SET (fillfactor = 50);
