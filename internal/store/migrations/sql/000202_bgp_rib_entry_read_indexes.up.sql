-- The live RIB keeps only the indexes its reads use: the primary key (a peer's rows,
-- its best-marked rows and the stale sweep of a target's peers all start from
-- peer_id) and the prefix equality index (the paths of a prefix, the prefixes of a
-- what-if). Every other index cost each upsert of a full table an entry, and the one
-- on last_seen made every refresh move index entries instead of staying heap-only.
-- None of them served a read: no read asks by next hop, by origin AS value, by prefix
-- containment, or by best-marked prefix; (peer_id, last_seen) was there twice, and
-- (peer_id, prefix) is the primary key's leading columns.
DROP INDEX IF EXISTS idx_bgp_rib_best_prefix;
DROP INDEX IF EXISTS idx_bgp_rib_next_hop;
DROP INDEX IF EXISTS idx_bgp_rib_origin_as;
DROP INDEX IF EXISTS idx_bgp_rib_peer_lastseen;
DROP INDEX IF EXISTS idx_bgp_rib_entry_staleness;
DROP INDEX IF EXISTS idx_bgp_rib_entry_prefix_gist;
DROP INDEX IF EXISTS idx_bgp_rib_entry_peer_prefix;
-- Room on each page for the refreshed row versions, so that a refresh of a full table
-- stays heap-only.
ALTER TABLE bgp_rib_entry SET (fillfactor = 80);
