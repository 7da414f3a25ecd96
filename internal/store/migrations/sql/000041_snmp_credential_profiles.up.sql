-- Named SNMP credential sets. Communities and SNMPv3 passphrases are stored
-- enciphered by the application, bound to the row's ID.
CREATE TABLE snmp_credential_profile (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name          VARCHAR(255) NOT NULL UNIQUE,
    description   TEXT,
    version       VARCHAR(5) NOT NULL,
    community     VARCHAR(255),
    v3_user       VARCHAR(255),
    v3_auth_proto VARCHAR(10),
    v3_auth_pass  VARCHAR(255),
    v3_priv_proto VARCHAR(10),
    v3_priv_pass  VARCHAR(255),
    -- Offered as a default credential for layer-2 crawling.
    is_default_l2 BOOLEAN NOT NULL DEFAULT FALSE,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT snmp_credential_profile_version_check CHECK (version IN ('v2c', 'v3'))
);

-- Targets and networks that use a profile forget it when it is deleted.
ALTER TABLE snmp_target
    ADD CONSTRAINT snmp_target_credential_profile_id_fkey
    FOREIGN KEY (credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL;
ALTER TABLE network
    ADD CONSTRAINT network_snmp_credential_profile_id_fkey
    FOREIGN KEY (snmp_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL,
    ADD CONSTRAINT network_snmp_fallback_credential_profile_id_fkey
    FOREIGN KEY (snmp_fallback_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL,
    ADD CONSTRAINT network_l2_credential_profile_id_fkey
    FOREIGN KEY (l2_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL,
    ADD CONSTRAINT network_l2_fallback_credential_profile_id_fkey
    FOREIGN KEY (l2_fallback_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL;
