-- External identity providers (LDAP, OIDC, SAML) and the links between accounts and
-- their identities at them, the foreign key of app_user.scim_provider_id (created by
-- version 6) now that providers exist, and the login settings.

CREATE TABLE auth_provider (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    type         VARCHAR(10) NOT NULL CHECK (type IN ('oidc', 'saml', 'ldap')),
    name         VARCHAR(100) NOT NULL UNIQUE,
    enabled      BOOLEAN NOT NULL DEFAULT FALSE,
    -- Non-secret settings; their keys depend on the type.
    config       JSONB NOT NULL DEFAULT '{}'::JSONB,
    -- The provider's one secret, enciphered by the application with the row's ID as
    -- associated data; null when the provider has none.
    secret       TEXT,
    -- Group-to-role entries {"group", "role"} in the order given.
    role_mapping JSONB NOT NULL DEFAULT '[]'::JSONB,
    default_role VARCHAR(20) CHECK (default_role IN ('admin', 'engineer', 'operator')),
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE user_identity (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id       UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    provider_id   UUID NOT NULL REFERENCES auth_provider(id) ON DELETE CASCADE,
    -- The immutable identity at the provider (OIDC subject, SAML NameID, LDAP object
    -- GUID or entry UUID), never a distinguished name.
    subject       TEXT NOT NULL,
    dn            TEXT,
    email         TEXT,
    display_name  TEXT,
    groups        JSONB NOT NULL DEFAULT '[]'::JSONB,
    last_login_at TIMESTAMPTZ,
    UNIQUE (provider_id, subject)
);
CREATE INDEX idx_user_identity_user ON user_identity (user_id);

-- Deleting a provider leaves the accounts it provisioned in place, unattributed.
ALTER TABLE app_user
    ADD CONSTRAINT app_user_scim_provider_id_fkey
    FOREIGN KEY (scim_provider_id) REFERENCES auth_provider(id) ON DELETE SET NULL;

-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('auth.external_url', ''),
    ('auth.local_login', 'enabled'),
    ('auth.link_by_email', 'false')
ON CONFLICT (key) DO NOTHING;
