-- The what-if reads at a past instant walk a session's best paths, and the best paths
-- of a set of routers, a range of prefixes at a time; each range is an index range
-- only with the prefix after the columns that pick the rows. Without these the walk
-- over a full table reads every interval of the session (or of the AS) once per page.
CREATE INDEX idx_bgp_rib_hist_best_session_prefix ON bgp_rib_entry_history
    (device_id, peer_ip, address_family, prefix) WHERE is_best;
CREATE INDEX idx_bgp_bph_as_prefix ON bgp_best_path_history (as_id, prefix, device_id);
