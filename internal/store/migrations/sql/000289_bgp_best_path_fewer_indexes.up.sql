-- Two of the live best paths' eight indexes go, and those on a column that most rows
-- share take the prefix as well; every written best path paid for each index, and a
-- full table writes a million.
--   - The GiST index on the prefix served only "which stored prefixes cover this
--     address" (>>=). Those covering prefixes are the address's own prefix cut to
--     each length from 0 to its own (33 for IPv4, 129 for IPv6), so the readers ask
--     for them by equality through the AS-and-prefix B-tree instead, with the same
--     rows as a result. The GiST index cost more per row than any B-tree, and more
--     with every concurrent writer (its pages split and are locked from the root).
--     "Covered by" (<<=) reads use a B-tree range on the prefix.
--   - The primary key leads with the AS and the prefix, so it also serves every read
--     by AS and prefix that idx_bgp_best_path_as_prefix served; the same rows stay
--     unique (a unique index's column order does not change what it forbids, and
--     ON CONFLICT over its four columns still finds it).
--   - The selecting device, next hop, next-hop device, source peer and origin AS are
--     the same for most of a full table's rows. The entries of one key lie in the
--     order of their rows' places in the heap, so every writer at once added to the
--     same last page of that key and waited for the others; with the prefix after
--     the key they spread over the key's pages. Each still serves the reads by its
--     leading columns.
CREATE FUNCTION bgp_covering_prefixes(address inet) RETURNS cidr[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
    SELECT array_agg(set_masklen(address::cidr, n) ORDER BY n) FROM generate_series(0, masklen(address)) n
$$;

DROP INDEX idx_bgp_best_path_prefix_gist;
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_pkey,
    ADD CONSTRAINT bgp_best_path_pkey PRIMARY KEY (as_id, prefix, device_id, routing_domain_id);
DROP INDEX idx_bgp_best_path_as_prefix;

DROP INDEX idx_bgp_best_path_device_id;
CREATE INDEX idx_bgp_best_path_device_id ON bgp_best_path (device_id, prefix);
DROP INDEX idx_bgp_best_path_device;
CREATE INDEX idx_bgp_best_path_device ON bgp_best_path (next_hop_device_id, prefix)
    WHERE next_hop_device_id IS NOT NULL;
DROP INDEX idx_bgp_best_path_next_hop;
CREATE INDEX idx_bgp_best_path_next_hop ON bgp_best_path (next_hop, prefix);
DROP INDEX idx_bgp_best_path_origin;
CREATE INDEX idx_bgp_best_path_origin ON bgp_best_path (as_id, origin_as, prefix);
DROP INDEX idx_bgp_best_path_source_peer;
CREATE INDEX idx_bgp_best_path_source_peer ON bgp_best_path (source_peer_id, prefix)
    WHERE source_peer_id IS NOT NULL;
