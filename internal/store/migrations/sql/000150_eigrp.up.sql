-- EIGRP neighbours as each device reports them. One device can hold the same peer in
-- several autonomous systems, address families and VRFs. The EIGRP columns of interface
-- (eigrp_hello_interval, eigrp_peer_count, eigrp_mean_srtt) are created by version 2.
CREATE TABLE eigrp_neighbor (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id            UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    protocol_instance_id UUID REFERENCES protocol_instance(id) ON DELETE SET NULL,
    -- IPv6 neighbours are link-local: never resolved by a global address match.
    peer_addr            INET NOT NULL,
    address_family       VARCHAR(10) NOT NULL DEFAULT 'ipv4' CHECK (address_family IN ('ipv4', 'ipv6')),
    -- The EIGRP process AS, not a BGP AS.
    as_number            BIGINT NOT NULL CHECK (as_number >= 0 AND as_number <= 4294967295),
    vrf_name             VARCHAR(64) NOT NULL DEFAULT 'default',
    local_ifindex        INTEGER,
    remote_device_id     UUID REFERENCES device(id) ON DELETE SET NULL,
    hold_time            INTEGER,
    srtt_ms              INTEGER,
    rto_ms               INTEGER,
    -- As the device reports it.
    uptime               VARCHAR(32),
    source               VARCHAR(10) NOT NULL DEFAULT 'snmp' CHECK (source IN ('snmp')),
    first_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (device_id, vrf_name, address_family, as_number, peer_addr)
);
CREATE INDEX idx_eigrp_neighbor_device ON eigrp_neighbor (device_id);
CREATE INDEX idx_eigrp_neighbor_pi ON eigrp_neighbor (protocol_instance_id)
    WHERE protocol_instance_id IS NOT NULL;
CREATE INDEX idx_eigrp_neighbor_remote ON eigrp_neighbor (remote_device_id)
    WHERE remote_device_id IS NOT NULL;
