-- Layer-2 (LLDP/CDP) neighbours reported by devices, and the crawl queue of
-- neighbours still to probe.
CREATE TABLE l2_neighbor (
    id                      UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    local_device_id         UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    local_if_index          INTEGER,
    local_port_name         VARCHAR(255) NOT NULL,
    -- The resolved far-end device; null while unresolved. Resolution never points a
    -- row at its own local device.
    remote_device_id        UUID REFERENCES device(id) ON DELETE SET NULL,
    remote_chassis_id       VARCHAR(255) NOT NULL,
    remote_port_id          VARCHAR(255) NOT NULL,
    remote_port_descr       VARCHAR(255),
    remote_sys_name         VARCHAR(255),
    remote_mgmt_ip          INET,
    -- Capability bits as reported (4 bridge, 16 router).
    remote_capabilities     INTEGER,
    remote_platform         VARCHAR(255),
    remote_software_version VARCHAR(512),
    remote_native_vlan      INTEGER,
    -- The port-channel or bundle the local port belongs to.
    lag_if_name             VARCHAR(255),
    protocol                VARCHAR(10) NOT NULL,
    network_id              UUID REFERENCES network(id) ON DELETE CASCADE,
    hidden                  BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen              TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT l2_neighbor_protocol_check CHECK (protocol IN ('lldp', 'cdp', 'lldp+cdp')),
    CONSTRAINT l2_neighbor_local_remote_key
        UNIQUE (local_device_id, local_port_name, remote_chassis_id, remote_port_id)
);
CREATE INDEX idx_l2_neighbor_local_device ON l2_neighbor (local_device_id);
CREATE INDEX idx_l2_neighbor_remote_device ON l2_neighbor (remote_device_id)
    WHERE remote_device_id IS NOT NULL;
CREATE INDEX idx_l2_neighbor_network ON l2_neighbor (network_id);
CREATE INDEX idx_l2_neighbor_last_seen ON l2_neighbor (last_seen);
CREATE INDEX idx_l2_neighbor_remote_chassis ON l2_neighbor (remote_chassis_id);
CREATE INDEX idx_l2_neighbor_remote_mgmt_ip ON l2_neighbor (remote_mgmt_ip)
    WHERE remote_mgmt_ip IS NOT NULL;
-- The unresolved rows the resolution sweep visits, by network.
CREATE INDEX idx_l2_neighbor_unresolved ON l2_neighbor (network_id)
    WHERE remote_device_id IS NULL;

CREATE TABLE l2_discovered_neighbor (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    chassis_id      VARCHAR(255) NOT NULL,
    sys_name        VARCHAR(255),
    mgmt_ip         INET,
    capabilities    INTEGER,
    platform        VARCHAR(255),
    -- The device whose neighbour table showed it.
    discovered_from UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    protocol        VARCHAR(10) NOT NULL,
    network_id      UUID REFERENCES network(id) ON DELETE CASCADE,
    -- The last probe reached it over SNMP.
    reachable       BOOLEAN NOT NULL DEFAULT FALSE,
    -- Hop count at which it was met.
    crawl_depth     INTEGER NOT NULL DEFAULT 0,
    last_error      TEXT,
    first_seen      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT l2_discovered_neighbor_protocol_check CHECK (protocol IN ('lldp', 'cdp', 'lldp+cdp')),
    CONSTRAINT l2_discovered_neighbor_chassis_network_key UNIQUE (chassis_id, network_id)
);
CREATE INDEX idx_l2_discovered_neighbor_network ON l2_discovered_neighbor (network_id);
CREATE INDEX idx_l2_discovered_neighbor_unreachable ON l2_discovered_neighbor (reachable)
    WHERE reachable = FALSE;
