-- Candidate management addresses of each device. The candidates are the source of
-- truth; device.management_ip and management_ip_source (created by version 2) cache
-- the current winner of the ranking.
CREATE TABLE device_address (
    id                     UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id              UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    address                INET NOT NULL,
    -- The rung of the management ladder that produced the candidate.
    addr_type              VARCHAR(24) NOT NULL
                           CHECK (addr_type IN ('probe', 'loopback', 'stub', 'interface', 'snmp_ipv6', 'router_id', 'manual')),
    -- The discovery path that supplied it.
    source                 VARCHAR(24) NOT NULL
                           CHECK (source IN ('lsdb', 'snmp', 'seed', 'probe', 'manual')),
    -- Lower is preferred, but only among candidates in the same confirmation state.
    priority               SMALLINT NOT NULL DEFAULT 100,
    reachable_confirmed_at TIMESTAMPTZ,
    last_failed_at         TIMESTAMPTZ,
    consecutive_failures   INTEGER NOT NULL DEFAULT 0,
    created_at             TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at             TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (device_id, address)
);
