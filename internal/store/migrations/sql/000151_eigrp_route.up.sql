-- One row per destination of a device's EIGRP topology table, as the SNMP walk last
-- reported it. Rows are upserted on every walk and swept when they stop being reported.
CREATE TABLE eigrp_route (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id            UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    protocol_instance_id UUID REFERENCES protocol_instance(id) ON DELETE SET NULL,
    address_family       VARCHAR(10) NOT NULL DEFAULT 'ipv4',
    -- The EIGRP process AS, not a BGP AS.
    as_number            BIGINT NOT NULL,
    vrf_name             VARCHAR(64) NOT NULL DEFAULT 'default',
    dest_prefix          CIDR NOT NULL,
    -- Null for connected and own routes; IPv6 successors are link-local.
    next_hop             INET,
    -- The interface name as reported, not an ifIndex.
    next_hop_interface   VARCHAR(64),
    next_hop_device_id   UUID REFERENCES device(id) ON DELETE SET NULL,
    -- Null means no feasible successor (also the saturated value 4294967295).
    fdistance            BIGINT,
    computed_distance    BIGINT,
    reported_distance    BIGINT,
    route_origin         VARCHAR(32),
    -- Null is unknown, not zero.
    successors           INTEGER,
    -- The RIB-installed next-hop set: a JSON list of {"ip", "device_id"}; null when
    -- no RIB data was collected.
    alt_next_hops        JSONB,
    installed            BOOLEAN,
    active               BOOLEAN NOT NULL DEFAULT FALSE,
    stuck_in_active      BOOLEAN NOT NULL DEFAULT FALSE,
    source               VARCHAR(10) NOT NULL DEFAULT 'snmp',
    first_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT eigrp_route_address_family_check CHECK (address_family IN ('ipv4', 'ipv6')),
    CONSTRAINT eigrp_route_as_number_check CHECK (as_number BETWEEN 0 AND 4294967295),
    CONSTRAINT eigrp_route_source_check CHECK (source IN ('snmp')),
    CONSTRAINT uq_eigrp_route_destination
        UNIQUE (device_id, vrf_name, address_family, as_number, dest_prefix)
);
CREATE INDEX idx_eigrp_route_device ON eigrp_route (device_id);
CREATE INDEX idx_eigrp_route_pi ON eigrp_route (protocol_instance_id)
    WHERE protocol_instance_id IS NOT NULL;
CREATE INDEX idx_eigrp_route_prefix ON eigrp_route (dest_prefix);
CREATE INDEX idx_eigrp_route_sia ON eigrp_route (device_id) WHERE stuck_in_active;
