-- Interval history of the selected best paths and of the BGP sessions. Each row is one
-- state of one identity over [valid_from, valid_to); valid_to is null while the state
-- is still believed. At most one interval per identity is open (a unique index on the
-- default partition, where open rows live); a change closes it at the instant the
-- successor opens. The identity columns are copies without foreign keys, so history
-- outlives devices, peers and targets and leaves only by partition retention.
--
-- Both tables are range-partitioned on valid_to: closed rows go to the month partition
-- of their valid_to (named <table>_YYYY_MM, UTC month bounds), open rows and rows of a
-- month without a partition to the default partition. The engine's maintenance creates
-- later months; this step creates the current month and the next two.

CREATE TABLE bgp_best_path_history (
    as_id              UUID NOT NULL,
    routing_domain_id  UUID NOT NULL,
    prefix             CIDR NOT NULL,
    -- The device that selected the path.
    device_id          UUID NOT NULL,
    next_hop           INET NOT NULL,
    next_hop_device_id UUID,
    origin_as          BIGINT,
    as_path            TEXT NOT NULL DEFAULT '',
    local_pref         INTEGER,
    med                INTEGER,
    communities        TEXT,
    source_peer_id     UUID,
    igp_metric         INTEGER,
    source             VARCHAR(20) NOT NULL,
    ecmp_count         SMALLINT NOT NULL DEFAULT 1,
    -- 64-bit FNV-1a of the hashed fields, its bits read as a signed integer.
    change_hash        BIGINT NOT NULL,
    origin             VARCHAR(16) NOT NULL DEFAULT 'change',
    valid_from         TIMESTAMPTZ NOT NULL,
    valid_to           TIMESTAMPTZ,
    -- The AS numbers of the AS path in order; null when the path has none.
    as_path_asns       BIGINT[],
    CONSTRAINT bgp_best_path_history_origin_check CHECK (origin IN ('change', 'seed', 'reconcile')),
    CONSTRAINT bgp_best_path_history_interval_check CHECK (valid_to IS NULL OR valid_to >= valid_from)
) PARTITION BY RANGE (valid_to);

CREATE TABLE bgp_best_path_history_default PARTITION OF bgp_best_path_history DEFAULT
    WITH (autovacuum_vacuum_scale_factor = 0.01, autovacuum_analyze_scale_factor = 0.005);

CREATE UNIQUE INDEX idx_bgp_bph_open ON bgp_best_path_history_default
    (as_id, routing_domain_id, prefix, device_id) WHERE valid_to IS NULL;
CREATE INDEX idx_bgp_bph_prefix_gist ON bgp_best_path_history USING gist (prefix inet_ops);
CREATE INDEX idx_bgp_bph_scope_from ON bgp_best_path_history (as_id, routing_domain_id, valid_from);
CREATE INDEX idx_bgp_bph_as_path_asns ON bgp_best_path_history USING gin (as_path_asns);

CREATE TABLE bgp_peer_history (
    device_id         UUID NOT NULL,
    -- Carried so that reads can be scoped by AS.
    as_id             UUID NOT NULL,
    peer_ip           INET NOT NULL,
    peer_as           BIGINT NOT NULL,
    peer_type         VARCHAR(10) NOT NULL,
    address_family    VARCHAR(10) NOT NULL,
    state             VARCHAR(20) NOT NULL,
    prefixes_received INTEGER,
    bmp_target_id     UUID,
    -- The live peer row observed when the interval opened; informational.
    peer_id           UUID,
    origin            VARCHAR(16) NOT NULL DEFAULT 'change',
    valid_from        TIMESTAMPTZ NOT NULL,
    valid_to          TIMESTAMPTZ,
    CONSTRAINT bgp_peer_history_origin_check CHECK (origin IN ('change', 'seed', 'backfill', 'reconcile')),
    CONSTRAINT bgp_peer_history_interval_check CHECK (valid_to IS NULL OR valid_to >= valid_from)
) PARTITION BY RANGE (valid_to);

CREATE TABLE bgp_peer_history_default PARTITION OF bgp_peer_history DEFAULT
    WITH (autovacuum_vacuum_scale_factor = 0.01, autovacuum_analyze_scale_factor = 0.005);

CREATE UNIQUE INDEX idx_bgp_peer_hist_open ON bgp_peer_history_default
    (device_id, peer_ip, address_family) WHERE valid_to IS NULL;
CREATE INDEX idx_bgp_peer_hist_scope_from ON bgp_peer_history (as_id, valid_from);
CREATE INDEX idx_bgp_peer_hist_device ON bgp_peer_history (device_id, valid_from);

DO $$
DECLARE
    first_month TIMESTAMP := date_trunc('month', NOW() AT TIME ZONE 'UTC');
    lo          TIMESTAMP;
    hi          TIMESTAMP;
    tbl         TEXT;
BEGIN
    FOREACH tbl IN ARRAY ARRAY['bgp_best_path_history', 'bgp_peer_history'] LOOP
        FOR i IN 0..2 LOOP
            lo := first_month + make_interval(months => i);
            hi := lo + INTERVAL '1 month';
            EXECUTE format(
                'CREATE TABLE IF NOT EXISTS %I PARTITION OF %I '
                'FOR VALUES FROM (%L) TO (%L) '
                'WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02)',
                tbl || '_' || to_char(lo, 'YYYY_MM'), tbl,
                to_char(lo, 'YYYY-MM-DD') || ' 00:00:00+00',
                to_char(hi, 'YYYY-MM-DD') || ' 00:00:00+00');
        END LOOP;
    END LOOP;
END;
$$;
