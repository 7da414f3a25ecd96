DROP INDEX idx_bgp_best_path_device_id;
CREATE INDEX idx_bgp_best_path_device_id ON bgp_best_path (device_id);
DROP INDEX idx_bgp_best_path_device;
CREATE INDEX idx_bgp_best_path_device ON bgp_best_path (next_hop_device_id)
    WHERE next_hop_device_id IS NOT NULL;
DROP INDEX idx_bgp_best_path_next_hop;
CREATE INDEX idx_bgp_best_path_next_hop ON bgp_best_path (next_hop);
DROP INDEX idx_bgp_best_path_origin;
CREATE INDEX idx_bgp_best_path_origin ON bgp_best_path (as_id, origin_as);
DROP INDEX idx_bgp_best_path_source_peer;
CREATE INDEX idx_bgp_best_path_source_peer ON bgp_best_path (source_peer_id)
    WHERE source_peer_id IS NOT NULL;
CREATE INDEX idx_bgp_best_path_as_prefix ON bgp_best_path (as_id, prefix, device_id);
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_pkey,
    ADD CONSTRAINT bgp_best_path_pkey PRIMARY KEY (as_id, routing_domain_id, prefix, device_id);
CREATE INDEX idx_bgp_best_path_prefix_gist ON bgp_best_path USING gist (prefix inet_ops);
DROP FUNCTION bgp_covering_prefixes(inet);
