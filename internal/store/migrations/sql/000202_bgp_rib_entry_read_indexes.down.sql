ALTER TABLE bgp_rib_entry RESET (fillfactor);
CREATE INDEX IF NOT EXISTS idx_bgp_rib_best_prefix ON bgp_rib_entry (prefix) WHERE is_best = TRUE;
CREATE INDEX IF NOT EXISTS idx_bgp_rib_next_hop ON bgp_rib_entry (next_hop);
CREATE INDEX IF NOT EXISTS idx_bgp_rib_origin_as ON bgp_rib_entry (origin_as) WHERE origin_as IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_bgp_rib_peer_lastseen ON bgp_rib_entry (peer_id, last_seen);
CREATE INDEX IF NOT EXISTS idx_bgp_rib_entry_staleness ON bgp_rib_entry (peer_id, last_seen);
CREATE INDEX IF NOT EXISTS idx_bgp_rib_entry_prefix_gist ON bgp_rib_entry USING gist (prefix inet_ops);
CREATE INDEX IF NOT EXISTS idx_bgp_rib_entry_peer_prefix ON bgp_rib_entry (peer_id, prefix);
