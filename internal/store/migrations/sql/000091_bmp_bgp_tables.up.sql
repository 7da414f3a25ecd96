-- BGP state learnt over BMP: the routers that stream it (bmp_target), the sessions of
-- each device (bgp_peer), every received path (bgp_rib_entry) and the path each device
-- selected per prefix (bgp_best_path).
--
-- Two prefix indexes are built concurrently in files of their own: the AS-and-prefix
-- index of bgp_best_path by version 96, the equality index of bgp_rib_entry by
-- version 172.

CREATE TABLE bmp_target (
    id                        UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id                 UUID REFERENCES device(id) ON DELETE SET NULL,
    name                      VARCHAR(255) NOT NULL,
    description               TEXT,
    sys_name                  VARCHAR(255),
    -- The address the router connects from; only enabled targets are accepted.
    router_ip                 INET NOT NULL,
    as_id                     UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    routing_domain_id         UUID NOT NULL REFERENCES routing_domain(id) ON DELETE CASCADE,
    state                     VARCHAR(20) NOT NULL DEFAULT 'pending'
                              CHECK (state IN ('pending', 'connected', 'disconnected', 'error')),
    rib_mode                  VARCHAR(20) NOT NULL DEFAULT 'loc_rib',
    enabled                   BOOLEAN NOT NULL DEFAULT TRUE,
    last_connected            TIMESTAMPTZ,
    last_error                TEXT,
    consecutive_failures      INTEGER NOT NULL DEFAULT 0,
    max_prefixes              INTEGER NOT NULL DEFAULT 2000000,
    stats_prefixes_ipv4       INTEGER DEFAULT 0,
    stats_prefixes_ipv6       INTEGER DEFAULT 0,
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    protocol_instance_id      UUID REFERENCES protocol_instance(id) ON DELETE SET NULL,
    max_initial_dump_seconds  INTEGER NOT NULL DEFAULT 300,
    history_mode              VARCHAR(20) NOT NULL DEFAULT 'best_path_peer'
                              CHECK (history_mode IN ('off', 'best_path', 'best_path_peer', 'full')),
    -- Null or empty records the history of every prefix.
    history_prefix_filter     TEXT[],
    max_evpn_routes           INTEGER NOT NULL DEFAULT 500000,
    bgpls_enabled             BOOLEAN NOT NULL DEFAULT FALSE,
    max_bgpls_nlri            INTEGER NOT NULL DEFAULT 100000,
    -- BGP-LS reporter state: refusal latch, dump and completion epochs, live session.
    bgpls_exceeded            BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_dump_session        BIGINT NOT NULL DEFAULT 0,
    bgpls_refusal_reason      TEXT NOT NULL DEFAULT '',
    bgpls_active_session      BIGINT NOT NULL DEFAULT 0,
    bgpls_strict_eor          BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_completion_inferred BOOLEAN NOT NULL DEFAULT FALSE,
    bgpls_completion_af       TEXT NOT NULL DEFAULT '',
    bgpls_completion_at       TIMESTAMPTZ,
    bgpls_completion_session  BIGINT NOT NULL DEFAULT 0,
    CONSTRAINT bmp_target_rib_mode_check CHECK (rib_mode IN
        ('none', 'loc_rib', 'adj_rib_in_pre', 'adj_rib_in_post', 'adj_rib_out'))
);
-- One target per router address within a routing domain.
CREATE UNIQUE INDEX idx_bmp_target_router_ip_rd ON bmp_target (router_ip, routing_domain_id);
CREATE INDEX idx_bmp_target_as_id ON bmp_target (as_id);
CREATE INDEX idx_bmp_target_pi_id ON bmp_target (protocol_instance_id)
    WHERE protocol_instance_id IS NOT NULL;

CREATE TABLE bgp_peer (
    id                        UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id                 UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    as_id                     UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    peer_ip                   INET NOT NULL,
    peer_as                   BIGINT NOT NULL CHECK (peer_as >= 1 AND peer_as <= 4294967295),
    local_ip                  INET,
    local_as                  BIGINT CHECK (local_as >= 1 AND local_as <= 4294967295),
    peer_type                 VARCHAR(10) NOT NULL DEFAULT 'ibgp' CHECK (peer_type IN ('ibgp', 'ebgp')),
    address_family            VARCHAR(16) NOT NULL DEFAULT 'ipv4',
    state                     VARCHAR(20) NOT NULL DEFAULT 'down' CHECK (state IN ('up', 'down')),
    -- Null means not measured; every writer passes the value explicitly.
    prefixes_received         INTEGER,
    peer_router_id            INET,
    peer_bgp_id               INET,
    add_paths_negotiated      BOOLEAN DEFAULT FALSE,
    send_community            BOOLEAN DEFAULT FALSE,
    bmp_target_id             UUID REFERENCES bmp_target(id) ON DELETE SET NULL,
    first_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hold_time                 INTEGER,
    keepalive_interval        INTEGER,
    last_notification_code    SMALLINT,
    last_notification_subcode SMALLINT,
    source                    TEXT NOT NULL DEFAULT 'bmp' CHECK (source IN ('bmp', 'snmp')),
    CONSTRAINT bgp_peer_address_family_check CHECK (address_family IN
        ('ipv4', 'ipv6', 'vpnv4', 'vpnv6', 'l2vpn-evpn', 'link-state'))
);
COMMENT ON COLUMN bgp_peer.source IS
    'Discovery source: bmp (BMP Peer Up/Down) or snmp (BGP4-MIB peer walk)';
-- The conflict target of both peer upserts.
CREATE UNIQUE INDEX idx_bgp_peer_device_peer_af ON bgp_peer (device_id, peer_ip, address_family);
CREATE INDEX idx_bgp_peer_device ON bgp_peer (device_id);
CREATE INDEX idx_bgp_peer_as ON bgp_peer (as_id);
CREATE INDEX idx_bgp_peer_state_down ON bgp_peer (state) WHERE state = 'down';
CREATE INDEX idx_bgp_peer_bmp_target ON bgp_peer (bmp_target_id) WHERE bmp_target_id IS NOT NULL;

CREATE TABLE bgp_best_path (
    as_id              UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    routing_domain_id  UUID NOT NULL REFERENCES routing_domain(id) ON DELETE CASCADE,
    prefix             CIDR NOT NULL,
    next_hop           INET NOT NULL,
    -- Null until the next hop resolves to a device.
    next_hop_device_id UUID REFERENCES device(id) ON DELETE SET NULL,
    origin_as          BIGINT,
    as_path            TEXT NOT NULL,
    local_pref         INTEGER,
    med                INTEGER DEFAULT 0,
    communities        TEXT,
    source_peer_id     UUID REFERENCES bgp_peer(id) ON DELETE SET NULL,
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    igp_metric         INTEGER,
    source             VARCHAR(20) NOT NULL DEFAULT 'inferred' CHECK (source IN ('loc_rib', 'inferred')),
    ecmp_count         SMALLINT NOT NULL DEFAULT 1,
    -- The device whose selection this is.
    device_id          UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    -- Null when the deciding step was not recorded.
    deciding_step      VARCHAR(16),
    PRIMARY KEY (as_id, routing_domain_id, prefix, device_id)
) WITH (autovacuum_vacuum_scale_factor = 0.01);
CREATE INDEX idx_bgp_best_path_prefix_gist ON bgp_best_path USING gist (prefix inet_ops);
CREATE INDEX idx_bgp_best_path_device ON bgp_best_path (next_hop_device_id)
    WHERE next_hop_device_id IS NOT NULL;
CREATE INDEX idx_bgp_best_path_next_hop ON bgp_best_path (next_hop);
CREATE INDEX idx_bgp_best_path_origin ON bgp_best_path (as_id, origin_as);
CREATE INDEX idx_bgp_best_path_source_peer ON bgp_best_path (source_peer_id)
    WHERE source_peer_id IS NOT NULL;
CREATE INDEX idx_bgp_best_path_device_id ON bgp_best_path (device_id);

CREATE TABLE bgp_rib_entry (
    peer_id           UUID NOT NULL REFERENCES bgp_peer(id) ON DELETE CASCADE,
    prefix            CIDR NOT NULL,
    -- ADD-PATH path identifier; 0 without ADD-PATH.
    path_id           INTEGER NOT NULL DEFAULT 0,
    next_hop          INET NOT NULL,
    as_path           TEXT NOT NULL,
    origin            VARCHAR(10) NOT NULL DEFAULT 'igp' CHECK (origin IN ('igp', 'egp', 'incomplete')),
    local_pref        INTEGER,
    med               INTEGER DEFAULT 0,
    communities       TEXT,
    ext_communities   TEXT,
    large_communities TEXT,
    is_best           BOOLEAN NOT NULL DEFAULT FALSE,
    origin_as         BIGINT,
    first_seen        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    igp_metric        INTEGER,
    as_path_len       INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (peer_id, prefix, path_id)
) WITH (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_cost_delay = 2);
CREATE INDEX idx_bgp_rib_best_prefix ON bgp_rib_entry (prefix) WHERE is_best = TRUE;
CREATE INDEX idx_bgp_rib_next_hop ON bgp_rib_entry (next_hop);
CREATE INDEX idx_bgp_rib_origin_as ON bgp_rib_entry (origin_as) WHERE origin_as IS NOT NULL;
CREATE INDEX idx_bgp_rib_peer_lastseen ON bgp_rib_entry (peer_id, last_seen);
CREATE INDEX idx_bgp_rib_entry_staleness ON bgp_rib_entry (peer_id, last_seen);
CREATE INDEX idx_bgp_rib_entry_prefix_gist ON bgp_rib_entry USING gist (prefix inet_ops);
CREATE INDEX idx_bgp_rib_entry_peer_prefix ON bgp_rib_entry (peer_id, prefix);
