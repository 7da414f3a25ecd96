-- SNMP polling targets. A target may exist before its device (a bare target) and is
-- bound to it later; communities and SNMPv3 passphrases are stored enciphered by the
-- application, bound to the row's ID.
--
-- credential_profile_id references snmp_credential_profile, which version 41 creates;
-- that version adds the foreign key.
CREATE TABLE snmp_target (
    id                         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- At most one target per device; any number of bare targets.
    device_id                  UUID UNIQUE REFERENCES device(id) ON DELETE CASCADE,
    hostname                   TEXT NOT NULL,
    port                       INTEGER NOT NULL DEFAULT 161,
    version                    TEXT NOT NULL DEFAULT 'v2c',
    community                  TEXT,
    v3_config                  JSONB,
    enabled                    BOOLEAN NOT NULL DEFAULT TRUE,
    created_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_poll_at               TIMESTAMPTZ,
    last_success_at            TIMESTAMPTZ,
    last_discovery_at          TIMESTAMPTZ,
    last_error                 TEXT,
    interfaces_found           INTEGER NOT NULL DEFAULT 0,
    consecutive_failures       INTEGER NOT NULL DEFAULT 0,
    effective_interval_seconds INTEGER NOT NULL DEFAULT 300,
    credential_profile_id      UUID
);
