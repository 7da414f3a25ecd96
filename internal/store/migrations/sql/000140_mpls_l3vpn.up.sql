-- L3VPN VRFs, one row per PE observation (the MIB indexes VRFs by name, so the
-- identity is the PE and the VRF name; the RD is a column), and their route targets,
-- whose shape groups PEs into customers. device.l3vpn_pe is created by version 2.
CREATE TABLE mpls_l3vpn_vrf (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network_id            UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    -- Best-effort placement of the PE for area-scoped correlation.
    area_id               UUID REFERENCES area(id) ON DELETE SET NULL,
    device_id             UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    vrf_name              VARCHAR(255) NOT NULL,
    rd                    VARCHAR(64) NOT NULL DEFAULT '',
    description           VARCHAR(255) NOT NULL DEFAULT '',
    oper_status           SMALLINT NOT NULL,
    admin_status          SMALLINT NOT NULL,
    active_interfaces     INTEGER NOT NULL DEFAULT 0,
    associated_interfaces INTEGER NOT NULL DEFAULT 0,
    -- Null until known.
    route_count           BIGINT,
    first_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Refreshed by every upsert; drives stale removal.
    last_seen             TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (device_id, vrf_name)
);
CREATE INDEX idx_mpls_l3vpn_vrf_network ON mpls_l3vpn_vrf (network_id);
CREATE INDEX idx_mpls_l3vpn_vrf_device ON mpls_l3vpn_vrf (device_id);

CREATE TABLE mpls_l3vpn_rt (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    vrf_id         UUID NOT NULL REFERENCES mpls_l3vpn_vrf(id) ON DELETE CASCADE,
    rt_value       VARCHAR(64) NOT NULL,
    -- import 1, export 2, both 3
    rt_type        SMALLINT NOT NULL,
    -- Free text from the device, for example AF_IPv4.
    address_family VARCHAR(64) NOT NULL DEFAULT '',
    UNIQUE (vrf_id, rt_value, rt_type, address_family)
);
CREATE INDEX idx_mpls_l3vpn_rt_vrf ON mpls_l3vpn_rt (vrf_id);
CREATE INDEX idx_mpls_l3vpn_rt_value ON mpls_l3vpn_rt (rt_value, rt_type);
