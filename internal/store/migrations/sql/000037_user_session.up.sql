-- Browser sessions; the ID is the cookie value. Revoked sessions stay listed.
CREATE TABLE user_session (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id       UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    ip_address    INET,
    user_agent    TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    revoked       BOOLEAN NOT NULL DEFAULT FALSE,
    revoked_at    TIMESTAMPTZ,
    -- Name of the identity provider of a single sign-on login, null for a password
    -- login. Display only: no foreign key, so the origin survives a renamed or
    -- deleted provider.
    auth_provider VARCHAR(100)
);
CREATE INDEX idx_user_session_user_id ON user_session (user_id);
CREATE INDEX idx_user_session_last_seen ON user_session (last_seen DESC);
