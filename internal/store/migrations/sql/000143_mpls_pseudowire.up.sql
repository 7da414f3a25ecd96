-- Pseudowires, one row per PE observation. The MIBs index pseudowires by an
-- agent-local integer, so the identity is the device and that index; a device that
-- renumbers after a reload leaves old rows that stale removal ages out.
-- device.pw_capable is created by version 2.
CREATE TABLE mpls_pseudowire (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network_id           UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    -- Best-effort placement of the PE for area-scoped correlation.
    area_id              UUID REFERENCES area(id) ON DELETE SET NULL,
    device_id            UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    pw_index             BIGINT NOT NULL,
    -- The VC ID: agreed between one pair of PEs only, so not unique.
    pw_id                BIGINT NOT NULL,
    -- IANA pseudowire type; 0 while not negotiated.
    pw_type              SMALLINT NOT NULL,
    psn_type             SMALLINT NOT NULL,
    owner                SMALLINT,
    peer_addr            INET NOT NULL,
    peer_device_id       UUID REFERENCES device(id) ON DELETE SET NULL,
    name                 VARCHAR(255) NOT NULL DEFAULT '',
    descr                VARCHAR(255) NOT NULL DEFAULT '',
    admin_status         SMALLINT NOT NULL,
    oper_status          SMALLINT NOT NULL,
    inbound_oper_status  SMALLINT,
    outbound_oper_status SMALLINT,
    -- 1: PW-STD-MIB, 2: CISCO-IETF-PW-MIB
    mib_source           SMALLINT NOT NULL,
    first_seen           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Refreshed by every upsert; drives stale removal.
    last_seen            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (device_id, pw_index)
);
CREATE INDEX idx_mpls_pw_network ON mpls_pseudowire (network_id);
CREATE INDEX idx_mpls_pw_device ON mpls_pseudowire (device_id);
CREATE INDEX idx_mpls_pw_peer ON mpls_pseudowire (peer_device_id);
CREATE INDEX idx_mpls_pw_pairing ON mpls_pseudowire (pw_id, pw_type);
