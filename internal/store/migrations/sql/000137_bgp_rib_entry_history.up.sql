-- Interval history of every received path, recorded for BMP targets whose history_mode
-- is "full". Same interval model and partitioning as the best-path history (version
-- 136): range-partitioned on valid_to, open rows in the default partition, one open
-- interval per path identity, no foreign keys. record_origin is the history's own
-- origin, because origin is the path attribute. This step creates the current month
-- and the next two.
CREATE TABLE bgp_rib_entry_history (
    as_id             UUID NOT NULL,
    routing_domain_id UUID NOT NULL,
    -- The device that received the path.
    device_id         UUID NOT NULL,
    peer_ip           INET NOT NULL,
    address_family    VARCHAR(10) NOT NULL,
    peer_as           BIGINT NOT NULL,
    peer_router_id    INET,
    peer_type         VARCHAR(10) NOT NULL,
    prefix            CIDR NOT NULL,
    path_id           INTEGER NOT NULL DEFAULT 0,
    next_hop          INET NOT NULL,
    as_path           TEXT NOT NULL DEFAULT '',
    as_path_len       INTEGER NOT NULL DEFAULT 0,
    origin            VARCHAR(10) NOT NULL DEFAULT 'igp',
    local_pref        INTEGER,
    med               INTEGER,
    communities       TEXT,
    ext_communities   TEXT,
    large_communities TEXT,
    is_best           BOOLEAN NOT NULL DEFAULT FALSE,
    origin_as         BIGINT,
    igp_metric        INTEGER,
    change_hash       BIGINT NOT NULL,
    record_origin     VARCHAR(6) NOT NULL DEFAULT 'change',
    valid_from        TIMESTAMPTZ NOT NULL,
    valid_to          TIMESTAMPTZ,
    CONSTRAINT bgp_rib_entry_history_record_origin_check CHECK (record_origin IN ('change', 'seed')),
    CONSTRAINT bgp_rib_entry_history_interval_check CHECK (valid_to IS NULL OR valid_to >= valid_from)
) PARTITION BY RANGE (valid_to);

CREATE TABLE bgp_rib_entry_history_default PARTITION OF bgp_rib_entry_history DEFAULT
    WITH (autovacuum_vacuum_scale_factor = 0.01, autovacuum_analyze_scale_factor = 0.005);

CREATE UNIQUE INDEX idx_bgp_rib_hist_open ON bgp_rib_entry_history_default
    (device_id, peer_ip, address_family, prefix, path_id) WHERE valid_to IS NULL;
CREATE INDEX idx_bgp_rib_hist_scope_prefix ON bgp_rib_entry_history (as_id, prefix);
CREATE INDEX idx_bgp_rib_hist_peer ON bgp_rib_entry_history (device_id, peer_ip, address_family, valid_from);
CREATE INDEX idx_bgp_rib_hist_prefix_gist ON bgp_rib_entry_history USING gist (prefix inet_ops);

DO $$
DECLARE
    first_month TIMESTAMP := date_trunc('month', NOW() AT TIME ZONE 'UTC');
    lo          TIMESTAMP;
    hi          TIMESTAMP;
BEGIN
    FOR i IN 0..2 LOOP
        lo := first_month + make_interval(months => i);
        hi := lo + INTERVAL '1 month';
        EXECUTE format(
            'CREATE TABLE IF NOT EXISTS %I PARTITION OF bgp_rib_entry_history '
            'FOR VALUES FROM (%L) TO (%L) '
            'WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02)',
            'bgp_rib_entry_history_' || to_char(lo, 'YYYY_MM'),
            to_char(lo, 'YYYY-MM-DD') || ' 00:00:00+00',
            to_char(hi, 'YYYY-MM-DD') || ' 00:00:00+00');
    END LOOP;
END;
$$;
