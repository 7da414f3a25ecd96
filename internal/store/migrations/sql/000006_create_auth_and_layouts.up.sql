-- Accounts, refresh tokens, per-user settings and saved topology layouts.
--
-- app_user.scim_provider_id references auth_provider, which version 147 creates;
-- that version adds the foreign key.

CREATE TABLE app_user (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Compared exactly (case-sensitive) everywhere.
    username              VARCHAR(100) NOT NULL UNIQUE,
    -- bcrypt hash text; null only for accounts that authenticate elsewhere.
    password_hash         TEXT,
    display_name          VARCHAR(255),
    role                  VARCHAR(20) NOT NULL DEFAULT 'operator',
    is_active             BOOLEAN NOT NULL DEFAULT TRUE,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    force_password_change BOOLEAN NOT NULL DEFAULT FALSE,
    auth_source           VARCHAR(10) NOT NULL DEFAULT 'local',
    scim_external_id      TEXT,
    scim_provider_id      UUID,
    scim_managed          BOOLEAN NOT NULL DEFAULT FALSE,
    CONSTRAINT app_user_role_check CHECK (role IN ('admin', 'operator', 'engineer')),
    CONSTRAINT app_user_auth_source_check CHECK (auth_source IN ('local', 'oidc', 'saml', 'ldap')),
    CONSTRAINT app_user_local_needs_hash CHECK (auth_source <> 'local' OR password_hash IS NOT NULL)
);
CREATE UNIQUE INDEX idx_app_user_scim_external_id ON app_user (scim_external_id)
    WHERE scim_external_id IS NOT NULL;
CREATE INDEX idx_app_user_scim_provider ON app_user (scim_provider_id)
    WHERE scim_provider_id IS NOT NULL;
COMMENT ON COLUMN app_user.scim_provider_id IS
    'Provider whose SCIM token provisioned the account; null with scim_managed true means an unbound token created it, reachable by unbound tokens only.';
COMMENT ON COLUMN app_user.scim_managed IS
    'True when the account was provisioned over SCIM; false accounts are invisible to every SCIM token.';

CREATE TABLE refresh_token (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id    UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    -- SHA-256 of the raw token; the token itself is never stored.
    token_hash TEXT NOT NULL UNIQUE,
    family     UUID NOT NULL,
    used       BOOLEAN NOT NULL DEFAULT FALSE,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_refresh_token_user_id ON refresh_token (user_id);
CREATE INDEX idx_refresh_token_family ON refresh_token (family);
CREATE INDEX idx_refresh_token_expires_at ON refresh_token (expires_at);

CREATE TABLE user_settings (
    user_id    UUID PRIMARY KEY REFERENCES app_user(id) ON DELETE CASCADE,
    settings   JSONB NOT NULL DEFAULT '{}'::JSONB,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE topology_layout (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    area_id         UUID,
    owner_id        UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    name            VARCHAR(255) NOT NULL,
    description     TEXT,
    is_public       BOOLEAN NOT NULL DEFAULT FALSE,
    -- The shared default of its scope, whatever the scope kind.
    is_area_default BOOLEAN NOT NULL DEFAULT FALSE,
    layout_data     JSONB NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    scope_type      TEXT NOT NULL DEFAULT 'area',
    -- Any hierarchy row or the workspace, hence no foreign key.
    scope_id        UUID NOT NULL,
    deleted_at      TIMESTAMPTZ,
    CONSTRAINT topology_layout_area_id_fkey FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE SET NULL
);
CREATE INDEX idx_layout_owner_id ON topology_layout (owner_id);
CREATE INDEX idx_layout_scope ON topology_layout (scope_type, scope_id);
-- Trashed layouts may repeat a live name.
CREATE UNIQUE INDEX idx_layout_scope_owner_name ON topology_layout (scope_type, scope_id, owner_id, name)
    WHERE deleted_at IS NULL;
CREATE UNIQUE INDEX idx_layout_scope_default ON topology_layout (scope_type, scope_id)
    WHERE is_area_default;

-- A user's chosen layout per scope. scope_id has no foreign key; the hierarchy's delete
-- triggers (version 26) remove the choices made for a deleted row.
CREATE TABLE user_active_layout (
    user_id   UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    scope_id  UUID NOT NULL,
    layout_id UUID NOT NULL REFERENCES topology_layout(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, scope_id)
);

CREATE TABLE layout_workspace_default (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
    layout_id UUID NOT NULL REFERENCES topology_layout(id) ON DELETE CASCADE
);
