-- The topology proper: devices, their interfaces, the links between them, stub
-- networks and area memberships.
--
-- Objects that need something created by a later version are added there:
--   * the foreign keys of link.reported_by_collector_id and
--     stub_network.reported_by_collector_id (collector_config, version 4);
--   * the orphan-device trigger of device_area_membership (version 26, extended by
--     version 100 for network memberships);
--   * the trigram search indexes of device and interface (pg_trgm, version 66).

CREATE TABLE device (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    router_id            INET NOT NULL UNIQUE,
    hostname             VARCHAR(255),
    dns_name             VARCHAR(255),
    vendor               VARCHAR(255) DEFAULT 'unknown',
    device_type          VARCHAR(50) DEFAULT 'unknown',
    platform             VARCHAR(255),
    software_version     VARCHAR(255),
    first_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    is_collector         BOOLEAN NOT NULL DEFAULT FALSE,
    is_asbr              BOOLEAN NOT NULL DEFAULT FALSE,
    model                VARCHAR(255),
    sys_object_id        VARCHAR(255),
    chassis_id           VARCHAR(255),
    system_id            VARCHAR(14),
    is_ospf_abr          BOOLEAN NOT NULL DEFAULT FALSE,
    is_isis_l1l2         BOOLEAN NOT NULL DEFAULT FALSE,
    protocols_supported  SMALLINT[],
    crawl_depth          INTEGER NOT NULL DEFAULT 0,
    management_ip        INET,
    management_ip_source VARCHAR(24),
    mpls_capable         BOOLEAN NOT NULL DEFAULT FALSE,
    l3vpn_pe             BOOLEAN NOT NULL DEFAULT FALSE,
    pw_capable           BOOLEAN NOT NULL DEFAULT FALSE,
    evidence_source      VARCHAR(16) NOT NULL DEFAULT 'lsdb_read',
    CONSTRAINT chk_device_system_id CHECK (system_id ~ '^[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}$'),
    CONSTRAINT chk_device_evidence_source CHECK (evidence_source IN ('lsdb_read', 'mib_reported', 'router_exported'))
) WITH (fillfactor = 80, autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 50);
CREATE INDEX idx_device_router_id ON device (router_id);
CREATE UNIQUE INDEX idx_device_system_id ON device (system_id) WHERE system_id IS NOT NULL;
CREATE UNIQUE INDEX idx_device_chassis_id ON device (chassis_id) WHERE chassis_id IS NOT NULL;
CREATE INDEX idx_device_hostname_lower ON device (lower(hostname)) WHERE hostname IS NOT NULL;

CREATE TABLE interface (
    id                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id           UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    name                VARCHAR(100),
    ip_address          INET,
    mask                INET,
    cost                INTEGER,
    state               VARCHAR(20) DEFAULT 'unknown',
    interface_type      VARCHAR(50),
    bandwidth           BIGINT,
    -- Null for BGP peering interfaces, which belong to no area.
    area_id             UUID REFERENCES area(id) ON DELETE CASCADE,
    created_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    peer_id             INET,
    link_type           VARCHAR(30),
    first_seen          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    if_index            INTEGER,
    if_name             TEXT,
    if_descr            TEXT,
    if_alias            TEXT,
    speed_mbps          INTEGER,
    ospf_hello_interval INTEGER,
    ospf_dead_interval  INTEGER,
    ospf_auth_type      VARCHAR(20),
    ospf_network_type   VARCHAR(20),
    dns_name            VARCHAR(255),
    if_mtu              INTEGER,
    isis_hello_interval INTEGER,
    isis_hold_time      INTEGER,
    isis_metric         INTEGER,
    isis_circuit_type   VARCHAR(20) CHECK (isis_circuit_type IN ('broadcast', 'p2p')),
    isis_level          VARCHAR(10) CHECK (isis_level IN ('level-1', 'level-2', 'level-1-2')),
    isis_priority       INTEGER,
    peer_system_id      VARCHAR(14) CHECK (peer_system_id ~ '^[0-9a-fA-F]{4}\.[0-9a-fA-F]{4}\.[0-9a-fA-F]{4}$'),
    source              TEXT NOT NULL DEFAULT 'ospf',
    -- Derived from mask by trg_interface_prefix_length; never written directly.
    prefix_length       SMALLINT,
    ipv6_address        INET,
    ipv6_prefix_len     SMALLINT,
    eigrp_hello_interval INTEGER,
    eigrp_peer_count    INTEGER,
    eigrp_mean_srtt     INTEGER,
    CONSTRAINT chk_interface_source CHECK (source IN ('ospf', 'ospfv3', 'isis', 'bgp', 'eigrp')),
    CONSTRAINT chk_interface_ipv6_family CHECK (family(ipv6_address) = 6),
    CONSTRAINT chk_interface_ipv6_prefix_len CHECK (ipv6_prefix_len BETWEEN 0 AND 128)
) WITH (fillfactor = 80, autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 50);

-- The unique indexes decide the upserts: within an area an interface is (device,
-- address) and, once known, (device, ifIndex); area-less rows the same outside any area.
CREATE UNIQUE INDEX idx_interface_device_ip_area ON interface (device_id, ip_address, area_id);
CREATE UNIQUE INDEX idx_interface_device_ifindex_area ON interface (device_id, if_index, area_id)
    WHERE if_index IS NOT NULL;
CREATE UNIQUE INDEX idx_interface_device_ip_null_area ON interface (device_id, ip_address)
    WHERE area_id IS NULL;
CREATE UNIQUE INDEX idx_interface_device_ifindex_null_area ON interface (device_id, if_index)
    WHERE if_index IS NOT NULL AND area_id IS NULL;
CREATE INDEX idx_interface_device ON interface (device_id);
CREATE INDEX idx_interface_area ON interface (area_id);
CREATE INDEX idx_interface_area_updated ON interface (area_id, updated_at DESC);
CREATE INDEX idx_interface_device_peer ON interface (device_id, peer_id) WHERE peer_id IS NOT NULL;
CREATE INDEX idx_interface_peer_system_id ON interface (peer_system_id) WHERE peer_system_id IS NOT NULL;
CREATE INDEX idx_interface_ipv6_addr ON interface (ipv6_address) INCLUDE (device_id, area_id)
    WHERE ipv6_address IS NOT NULL;

-- The prefix length of a netmask: the smallest g whose netmask prints the same as the
-- stored mask, or null for a non-contiguous mask. Comparing texts rather than doing
-- address arithmetic keeps IPv6 masks of any length working.
CREATE OR REPLACE FUNCTION interface_prefix_length_from_mask(m INET) RETURNS SMALLINT
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
    g      INTEGER;
    maxlen INTEGER;
    base   TEXT;
BEGIN
    IF family(m) = 4 THEN
        maxlen := 32;
        base := '0.0.0.0/';
    ELSE
        maxlen := 128;
        base := '::/';
    END IF;
    FOR g IN 0..maxlen LOOP
        IF host(netmask((base || g)::INET)) = host(m) THEN
            RETURN g;
        END IF;
    END LOOP;
    RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION interface_set_prefix_length() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.mask IS NULL THEN
        NEW.prefix_length := NULL;
    ELSE
        NEW.prefix_length := interface_prefix_length_from_mask(NEW.mask);
    END IF;
    RETURN NEW;
END;
$$;

CREATE TRIGGER trg_interface_prefix_length
    BEFORE INSERT OR UPDATE OF mask ON interface
    FOR EACH ROW EXECUTE FUNCTION interface_set_prefix_length();

CREATE TABLE link (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    source_device_id         UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    destination_device_id    UUID REFERENCES device(id) ON DELETE CASCADE,
    source_interface_id      UUID REFERENCES interface(id) ON DELETE SET NULL,
    destination_interface_id UUID REFERENCES interface(id) ON DELETE SET NULL,
    cost_forward             INTEGER NOT NULL DEFAULT 0,
    cost_reverse             INTEGER NOT NULL DEFAULT 0,
    link_type                VARCHAR(30) NOT NULL,
    state                    VARCHAR(20) DEFAULT 'up',
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    -- Tells parallel links between the same two devices in one area apart.
    segment_key              VARCHAR(100),
    -- Foreign key to collector_config added by version 4.
    reported_by_collector_id UUID,
    evidence_source          VARCHAR(16) NOT NULL DEFAULT 'lsdb_read',
    first_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT chk_link_evidence_source CHECK (evidence_source IN ('lsdb_read', 'mib_reported', 'router_exported'))
) WITH (fillfactor = 80, autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 50);
-- The conflict key of every link upsert: one row per device pair, direction, area and
-- segment. Rows without a destination never collide.
CREATE UNIQUE INDEX idx_link_unique ON link
    (source_device_id, destination_device_id, area_id, COALESCE(segment_key, ''));
CREATE INDEX idx_link_area ON link (area_id);
CREATE INDEX idx_link_src_device ON link (source_device_id);
CREATE INDEX idx_link_dst_device ON link (destination_device_id);
CREATE INDEX idx_link_area_reported_by ON link (area_id, reported_by_collector_id);

-- Every applied snapshot refreshes last_seen of every row, so pages keep room for
-- heap-only updates and dead versions are vacuumed early.
CREATE TABLE stub_network (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network                  CIDR NOT NULL,
    device_id                UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    cost                     INTEGER NOT NULL DEFAULT 0,
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    first_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Foreign key to collector_config added by version 4.
    reported_by_collector_id UUID,
    UNIQUE (network, device_id, area_id)
) WITH (fillfactor = 90, autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 100);
CREATE INDEX idx_stub_device ON stub_network (device_id);
CREATE INDEX idx_stub_area ON stub_network (area_id);
CREATE INDEX idx_stub_network_area_reported_by ON stub_network (area_id, reported_by_collector_id);

CREATE TABLE device_area_membership (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id  UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    area_id    UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    -- No check: the engine writes "internal", "abr", "asbr" or "abr+asbr".
    role       VARCHAR(20) DEFAULT 'internal',
    -- Held per area: draining a router in one protocol must not affect the others.
    no_transit BOOLEAN NOT NULL DEFAULT FALSE,
    UNIQUE (device_id, area_id)
) WITH (fillfactor = 80, autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 50);
CREATE INDEX idx_dam_device ON device_area_membership (device_id);
CREATE INDEX idx_dam_area ON device_area_membership (area_id);
