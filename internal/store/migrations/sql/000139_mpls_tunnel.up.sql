-- MPLS TE tunnels as each polled router reports them. The identity leaves out the LSP
-- instance, which changes on reoptimisation, make-before-break and fast reroute, so a
-- reroute refreshes the row in place. device.mpls_capable and network.mpls_discovery
-- are created by versions 2 and 1.
CREATE TABLE mpls_tunnel (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network_id            UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    -- The observer's area, best effort, for event correlation.
    area_id               UUID REFERENCES area(id) ON DELETE SET NULL,
    tunnel_index          BIGINT NOT NULL,
    -- 0: configured head only; 1..65535: a signalled LSP; 65536 and above: a detour.
    active_instance       BIGINT NOT NULL DEFAULT 0,
    ingress_lsr_id        INET NOT NULL,
    egress_lsr_id         INET NOT NULL,
    headend_device_id     UUID REFERENCES device(id) ON DELETE SET NULL,
    tailend_device_id     UUID REFERENCES device(id) ON DELETE SET NULL,
    -- Not null with cascade: a null inside the unique key would let duplicates in.
    observed_by_device_id UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    -- head 1, transit 2, tail 3, head and tail 4
    tunnel_role           SMALLINT NOT NULL,
    name                  VARCHAR(255) NOT NULL DEFAULT '',
    admin_status          SMALLINT NOT NULL,
    oper_status           SMALLINT NOT NULL,
    signalling_proto      SMALLINT,
    bandwidth_bps         BIGINT,
    first_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen             TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (observed_by_device_id, tunnel_index, ingress_lsr_id, egress_lsr_id)
);
CREATE INDEX idx_mpls_tunnel_network ON mpls_tunnel (network_id);
CREATE INDEX idx_mpls_tunnel_headend ON mpls_tunnel (headend_device_id);
CREATE INDEX idx_mpls_tunnel_tailend ON mpls_tunnel (tailend_device_id);
-- Also serves the stale sweep and the list of tunnels touching a device.
CREATE INDEX idx_mpls_tunnel_observed_by ON mpls_tunnel (observed_by_device_id);

-- Hop lists of tunnels.
CREATE TABLE mpls_tunnel_hop (
    id        UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tunnel_id UUID NOT NULL REFERENCES mpls_tunnel(id) ON DELETE CASCADE,
    hop_index INTEGER NOT NULL,
    address   INET NOT NULL,
    device_id UUID REFERENCES device(id) ON DELETE SET NULL,
    source    VARCHAR(8) NOT NULL CHECK (source IN ('ero', 'cli')),
    UNIQUE (tunnel_id, hop_index)
);
CREATE INDEX idx_mpls_tunnel_hop_tunnel ON mpls_tunnel_hop (tunnel_id);
