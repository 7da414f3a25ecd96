-- EVPN observations as each BMP target saw them: one instance row per (target, RD)
-- observation, never one per EVPN instance (RDs are per PE; services are grouped at
-- read time from shared route targets), the PEs taking part in it, and the
-- Ethernet-segment attachments of PEs. MAC and IP routes are only counted per member.
-- The EVPN route budget of bmp_target and the "l2vpn-evpn" family of bgp_peer are
-- created by version 91.
CREATE TABLE evpn_instance (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id        UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    -- The observing target, always known from the batch (its device may not be).
    target_id    UUID NOT NULL REFERENCES bmp_target(id) ON DELETE CASCADE,
    rd           VARCHAR(64) NOT NULL,
    service_kind VARCHAR(8) NOT NULL DEFAULT 'elan' CHECK (service_kind IN ('elan', 'vpws')),
    -- '' means not advertised.
    encap        VARCHAR(8) NOT NULL DEFAULT '',
    name         VARCHAR(255) NOT NULL DEFAULT '',
    -- Monitoring-gap marker.
    stale        BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (target_id, rd),
    CONSTRAINT evpn_instance_encap_check CHECK (encap IN ('', 'mpls', 'vxlan', 'srv6'))
);
CREATE INDEX idx_evpn_instance_as ON evpn_instance (as_id);

CREATE TABLE evpn_instance_rt (
    instance_id UUID NOT NULL REFERENCES evpn_instance(id) ON DELETE CASCADE,
    rt          VARCHAR(32) NOT NULL,
    PRIMARY KEY (instance_id, rt)
);
CREATE INDEX idx_evpn_instance_rt_rt ON evpn_instance_rt (rt);

CREATE TABLE evpn_member (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    instance_id   UUID NOT NULL REFERENCES evpn_instance(id) ON DELETE CASCADE,
    pe_addr       INET NOT NULL,
    pe_device_id  UUID REFERENCES device(id) ON DELETE SET NULL,
    vni_or_label  BIGINT NOT NULL DEFAULT 0,
    mac_count     INTEGER NOT NULL DEFAULT 0,
    ip_count      INTEGER NOT NULL DEFAULT 0,
    -- '', 'root' or 'leaf'; deliberately unchecked.
    etree_role    VARCHAR(4) NOT NULL DEFAULT '',
    -- False after a route-level withdrawal.
    oper          BOOLEAN NOT NULL DEFAULT TRUE,
    first_seen    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- JSON array of the SRv6 service objects the engine wrote.
    srv6_services JSONB,
    UNIQUE (instance_id, pe_addr)
);

CREATE TABLE evpn_ethernet_segment (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id        UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    esi          VARCHAR(32) NOT NULL,
    pe_addr      INET NOT NULL,
    pe_device_id UUID REFERENCES device(id) ON DELETE SET NULL,
    first_seen   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (as_id, esi, pe_addr)
);
