-- SCIM provisioning tokens. Only the SHA-256 of a token is stored, with its first
-- characters for display. A revoked token keeps its row; deleting a provider deletes
-- the tokens bound to it, unbound tokens stay. The account columns of app_user
-- (scim_external_id, scim_provider_id, scim_managed) are created by version 6.
CREATE TABLE scim_token (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Null for an unbound token.
    provider_id  UUID REFERENCES auth_provider(id) ON DELETE CASCADE,
    description  VARCHAR(255),
    token_hash   TEXT NOT NULL UNIQUE,
    token_prefix VARCHAR(20) NOT NULL,
    -- Null for a token that does not expire.
    expires_at   TIMESTAMPTZ,
    revoked      BOOLEAN NOT NULL DEFAULT FALSE,
    last_used_at TIMESTAMPTZ,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
