-- The routing hierarchy: network > autonomous system > routing domain (nestable)
-- > protocol instance > area. Every parent reference cascades, so deleting a row
-- removes everything beneath it.
--
-- The four credential-profile columns of network reference snmp_credential_profile,
-- which version 41 creates; that version adds their foreign keys.

CREATE TABLE network (
    id                                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name                                VARCHAR(255) NOT NULL UNIQUE,
    description                         TEXT,
    created_at                          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    l2_enrichment_enabled               BOOLEAN NOT NULL DEFAULT TRUE,
    l2_crawl_enabled                    BOOLEAN NOT NULL DEFAULT FALSE,
    l2_credential_profile_id            UUID,
    l2_fallback_credential_profile_id   UUID,
    counters_enabled                    BOOLEAN NOT NULL DEFAULT TRUE,
    discovery_enabled                   BOOLEAN NOT NULL DEFAULT TRUE,
    discovery_interval_hours            INTEGER NOT NULL DEFAULT 6,
    l2_enrichment_interval_hours        INTEGER NOT NULL DEFAULT 6,
    l2_crawl_interval_hours             INTEGER NOT NULL DEFAULT 6,
    counters_interval_minutes           INTEGER NOT NULL DEFAULT 5,
    l2_crawl_max_depth                  INTEGER NOT NULL DEFAULT 3,
    poller_paused                       BOOLEAN NOT NULL DEFAULT FALSE,
    snmp_credential_profile_id          UUID,
    snmp_fallback_credential_profile_id UUID,
    snmp_timeout_seconds                INTEGER NOT NULL DEFAULT 5,
    snmp_retries                        INTEGER NOT NULL DEFAULT 2,
    snmp_auto_disable_threshold         INTEGER NOT NULL DEFAULT 10,
    counters_poll_interval_seconds      INTEGER NOT NULL DEFAULT 300,
    l2_crawl_include_routers            BOOLEAN NOT NULL DEFAULT FALSE,
    l2_stale_hours                      INTEGER NOT NULL DEFAULT 72,
    mpls_discovery                      VARCHAR(4) NOT NULL DEFAULT 'off',
    CONSTRAINT network_mpls_discovery_check CHECK (mpls_discovery IN ('on', 'off'))
);

CREATE TABLE autonomous_system (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network_id  UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    asn         BIGINT NOT NULL CHECK (asn >= 1 AND asn <= 4294967295),
    name        VARCHAR(255),
    description TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (network_id, asn)
);
CREATE INDEX idx_as_network ON autonomous_system (network_id);

CREATE TABLE routing_domain (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id       UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    name        VARCHAR(255) NOT NULL,
    type        VARCHAR(20) NOT NULL DEFAULT 'global' CHECK (type IN ('global', 'vrf', 'l3vpn')),
    rd          VARCHAR(50),
    description TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    parent_id   UUID REFERENCES routing_domain(id) ON DELETE CASCADE,
    -- Domain names are unique across the whole AS, whatever their nesting.
    UNIQUE (as_id, name)
);
CREATE INDEX idx_rd_as ON routing_domain (as_id);
CREATE INDEX idx_rd_parent ON routing_domain (parent_id);

CREATE TABLE protocol_instance (
    id                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    routing_domain_id   UUID NOT NULL REFERENCES routing_domain(id) ON DELETE CASCADE,
    protocol            VARCHAR(20) NOT NULL CHECK (protocol IN ('ospfv2', 'ospfv3', 'isis', 'eigrp', 'bgp')),
    process_id          VARCHAR(50) NOT NULL,
    router_id           VARCHAR(15),
    reference_bandwidth INTEGER,
    created_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    description         VARCHAR(100),
    -- IS-IS carries every family in one instance ("multi"); an OSPFv3 process with
    -- address-family extensions is one row per family.
    address_family      VARCHAR(20) NOT NULL DEFAULT 'ipv4',
    isis_system_id      VARCHAR(14) CHECK (isis_system_id ~ '^[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}$'),
    isis_net_address    VARCHAR(40) CHECK (isis_net_address ~ '^[0-9A-Fa-f]{2}(\.[0-9A-Fa-f]{4})*\.[0-9A-Fa-f]{2}$'),
    isis_is_type        VARCHAR(4) CHECK (isis_is_type IN ('L1', 'L2', 'L1L2')),
    isis_metric_style   VARCHAR(10) CHECK (isis_metric_style IN ('narrow', 'wide', 'transition')),
    CONSTRAINT protocol_instance_address_family_check CHECK (address_family IN ('ipv4', 'ipv6', 'multi')),
    CONSTRAINT protocol_instance_rd_proto_pid_af_key UNIQUE (routing_domain_id, protocol, process_id, address_family)
);
CREATE INDEX idx_pi_rd ON protocol_instance (routing_domain_id);

-- area.area_id is the area's label (a dotted quad for OSPF, "level-2" or
-- "level-1:<area address>" for IS-IS); an area_id column anywhere else holds area.id.
CREATE TABLE area (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    protocol_instance_id UUID NOT NULL REFERENCES protocol_instance(id) ON DELETE CASCADE,
    area_id              VARCHAR(50) NOT NULL,
    name                 VARCHAR(255),
    area_type            VARCHAR(20) NOT NULL DEFAULT 'normal',
    default_cost         INTEGER,
    no_summary           BOOLEAN DEFAULT FALSE,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT area_area_type_check CHECK (area_type IN
        ('normal', 'stub', 'totally_stub', 'nssa', 'totally_nssa', 'level-1', 'level-2')),
    UNIQUE (protocol_instance_id, area_id)
);
CREATE INDEX idx_area_pi ON area (protocol_instance_id);
