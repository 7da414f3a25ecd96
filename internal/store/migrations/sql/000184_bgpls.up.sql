-- BGP-LS: receive-only BGP-LS peerings and the staging tables of link-state objects.
-- Objects reach the system mirrored in a BMP session (a bmp_target reporter) or over a
-- BGP-LS peering (a bgpls_peer reporter); each is stored once per reporter with the
-- session that last wrote it. Sessions are numbered by their start in Unix
-- nanoseconds; 0 means none known.

CREATE TABLE bgpls_peer (
    id                        UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id                     UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    -- A peer whose domain is deleted survives unplaced until an operator re-homes it.
    routing_domain_id         UUID REFERENCES routing_domain(id) ON DELETE SET NULL,
    name                      VARCHAR(255) NOT NULL,
    description               TEXT NOT NULL DEFAULT '',
    -- The router to dial; the speaker only dials out, it never listens.
    peer_address              INET NOT NULL,
    peer_port                 INTEGER NOT NULL DEFAULT 179,
    remote_as                 BIGINT NOT NULL,
    local_as                  BIGINT NOT NULL,
    source_address            INET,
    hold_time                 INTEGER NOT NULL DEFAULT 90,
    enabled                   BOOLEAN NOT NULL DEFAULT TRUE,
    state                     VARCHAR(16) NOT NULL DEFAULT 'idle',
    last_established          TIMESTAMPTZ,
    last_error                TEXT NOT NULL DEFAULT '',
    consecutive_failures      INTEGER NOT NULL DEFAULT 0,
    max_bgpls_nlri            INTEGER NOT NULL DEFAULT 100000,
    -- Reporter state, the same columns as on bmp_target: the refusal latch and its
    -- reason, the newest session seen, the dump epoch and the completion marker.
    bgpls_exceeded            BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_refusal_reason      TEXT NOT NULL DEFAULT '',
    bgpls_active_session      BIGINT NOT NULL DEFAULT 0,
    bgpls_dump_session        BIGINT NOT NULL DEFAULT 0,
    bgpls_strict_eor          BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_completion_inferred BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_completion_af       TEXT NOT NULL DEFAULT '',
    bgpls_completion_at       TIMESTAMPTZ,
    bgpls_completion_session  BIGINT NOT NULL DEFAULT 0,
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT bgpls_peer_peer_port_check CHECK (peer_port > 0 AND peer_port < 65536),
    CONSTRAINT bgpls_peer_remote_as_check CHECK (remote_as > 0 AND remote_as < 4294967296),
    CONSTRAINT bgpls_peer_local_as_check CHECK (local_as > 0 AND local_as < 4294967296),
    CONSTRAINT bgpls_peer_hold_time_check CHECK (hold_time = 0 OR hold_time BETWEEN 3 AND 65535),
    CONSTRAINT bgpls_peer_state_check CHECK (state IN
        ('idle', 'connect', 'active', 'opensent', 'openconfirm', 'established', 'error')),
    CONSTRAINT bgpls_peer_as_id_peer_address_key UNIQUE (as_id, peer_address)
);
CREATE INDEX idx_bgpls_peer_as ON bgpls_peer (as_id);
CREATE INDEX idx_bgpls_peer_rd ON bgpls_peer (routing_domain_id);

-- Staging rows: one per object and reporter. nlri_hash (the SHA-256 of the NLRI as
-- received) is the object identity; the rows sharing a hash are its reporters. In the
-- decomposed columns NULL means the wire did not carry the value. A stale row belongs
-- to a dropped session: a monitoring gap, never a withdrawal.

CREATE TABLE bgpls_node (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id           UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    target_id       UUID REFERENCES bmp_target(id) ON DELETE CASCADE,
    peer_id         UUID REFERENCES bgpls_peer(id) ON DELETE CASCADE,
    session_start   BIGINT NOT NULL DEFAULT 0,
    nlri_hash       BYTEA NOT NULL,
    nlri_raw        BYTEA NOT NULL,
    protocol_id     SMALLINT NOT NULL,
    -- The 64-bit BGP-LS Identifier, bit for bit in a signed column.
    identifier      BIGINT NOT NULL,
    mt_id           INTEGER,
    -- Announced without any BGP-LS Attribute ("information withheld").
    withheld        BOOLEAN NOT NULL DEFAULT FALSE,
    -- An attribute was carried but malformed and discarded.
    attrs_discarded BOOLEAN NOT NULL DEFAULT FALSE,
    stale           BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    local_asn       BIGINT,
    igp_router_id   BYTEA,
    -- 7- and 8-byte router IDs are LAN pseudonodes, never materialised as devices.
    router_kind     VARCHAR(10) NOT NULL DEFAULT 'unknown',
    ospf_area_id    BIGINT,
    node_name       VARCHAR(255) NOT NULL DEFAULT '',
    isis_area       BYTEA,
    ipv4_router_id  INET,
    -- Node Flag Bits (TLV 1024); the projector reads the ABR and ASBR bits.
    node_flags      SMALLINT,
    sr_capability   JSONB,
    srv6            JSONB,
    CONSTRAINT bgpls_node_reporter_check CHECK (num_nulls(target_id, peer_id) = 1),
    CONSTRAINT bgpls_node_router_kind_check CHECK (router_kind IN ('router', 'pseudonode', 'unknown'))
);
CREATE UNIQUE INDEX idx_bgpls_node_identity ON bgpls_node (nlri_hash, COALESCE(target_id, peer_id));
CREATE INDEX idx_bgpls_node_as ON bgpls_node (as_id);
CREATE INDEX idx_bgpls_node_target ON bgpls_node (target_id);
CREATE INDEX idx_bgpls_node_peer ON bgpls_node (peer_id);

CREATE TABLE bgpls_link (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id                UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    target_id            UUID REFERENCES bmp_target(id) ON DELETE CASCADE,
    peer_id              UUID REFERENCES bgpls_peer(id) ON DELETE CASCADE,
    session_start        BIGINT NOT NULL DEFAULT 0,
    nlri_hash            BYTEA NOT NULL,
    nlri_raw             BYTEA NOT NULL,
    protocol_id          SMALLINT NOT NULL,
    identifier           BIGINT NOT NULL,
    mt_id                INTEGER,
    withheld             BOOLEAN NOT NULL DEFAULT FALSE,
    attrs_discarded      BOOLEAN NOT NULL DEFAULT FALSE,
    stale                BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    local_asn            BIGINT,
    local_igp_router_id  BYTEA,
    local_router_kind    VARCHAR(10) NOT NULL DEFAULT 'unknown',
    remote_asn           BIGINT,
    remote_igp_router_id BYTEA,
    remote_router_kind   VARCHAR(10) NOT NULL DEFAULT 'unknown',
    ospf_area_id         BIGINT,
    -- Numbered links carry addresses, unnumbered ones identifiers (the remote one may
    -- be 0), some neither.
    iface_addr           INET,
    neighbor_addr        INET,
    link_local_id        BIGINT,
    link_remote_id       BIGINT,
    igp_metric           BIGINT,
    te_metric            BIGINT,
    max_bandwidth_bps    DOUBLE PRECISION,
    admin_group          BIGINT,
    sr_adj_sids          JSONB,
    srv6                 JSONB,
    CONSTRAINT bgpls_link_reporter_check CHECK (num_nulls(target_id, peer_id) = 1),
    CONSTRAINT bgpls_link_local_router_kind_check
        CHECK (local_router_kind IN ('router', 'pseudonode', 'unknown')),
    CONSTRAINT bgpls_link_remote_router_kind_check
        CHECK (remote_router_kind IN ('router', 'pseudonode', 'unknown'))
);
CREATE UNIQUE INDEX idx_bgpls_link_identity ON bgpls_link (nlri_hash, COALESCE(target_id, peer_id));
CREATE INDEX idx_bgpls_link_as ON bgpls_link (as_id);
CREATE INDEX idx_bgpls_link_target ON bgpls_link (target_id);
CREATE INDEX idx_bgpls_link_peer ON bgpls_link (peer_id);

CREATE TABLE bgpls_prefix (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id           UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    target_id       UUID REFERENCES bmp_target(id) ON DELETE CASCADE,
    peer_id         UUID REFERENCES bgpls_peer(id) ON DELETE CASCADE,
    session_start   BIGINT NOT NULL DEFAULT 0,
    nlri_hash       BYTEA NOT NULL,
    nlri_raw        BYTEA NOT NULL,
    protocol_id     SMALLINT NOT NULL,
    identifier      BIGINT NOT NULL,
    mt_id           INTEGER,
    withheld        BOOLEAN NOT NULL DEFAULT FALSE,
    attrs_discarded BOOLEAN NOT NULL DEFAULT FALSE,
    stale           BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- NLRI type 3 (IPv4 topology prefix) or 4 (IPv6 topology prefix).
    nlri_type       SMALLINT NOT NULL DEFAULT 3,
    local_asn       BIGINT,
    igp_router_id   BYTEA,
    router_kind     VARCHAR(10) NOT NULL DEFAULT 'unknown',
    ospf_area_id    BIGINT,
    prefix          CIDR,
    ospf_route_type SMALLINT,
    prefix_metric   BIGINT,
    -- The IS-IS up/down bit: tells a level-internal prefix from one leaked down by an
    -- L1L2 router.
    updown          BOOLEAN,
    sr_prefix_sids  JSONB,
    srv6            JSONB,
    CONSTRAINT bgpls_prefix_reporter_check CHECK (num_nulls(target_id, peer_id) = 1),
    CONSTRAINT bgpls_prefix_nlri_type_check CHECK (nlri_type IN (3, 4)),
    CONSTRAINT bgpls_prefix_router_kind_check CHECK (router_kind IN ('router', 'pseudonode', 'unknown'))
);
CREATE UNIQUE INDEX idx_bgpls_prefix_identity ON bgpls_prefix (nlri_hash, COALESCE(target_id, peer_id));
CREATE INDEX idx_bgpls_prefix_as ON bgpls_prefix (as_id);
CREATE INDEX idx_bgpls_prefix_target ON bgpls_prefix (target_id);
CREATE INDEX idx_bgpls_prefix_peer ON bgpls_prefix (peer_id);
