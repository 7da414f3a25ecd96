-- API keys. Only the SHA-256 of a key is stored, with its first characters for display.
CREATE TABLE api_key (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id      UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    name         VARCHAR(255) NOT NULL,
    key_hash     TEXT NOT NULL UNIQUE,
    key_prefix   VARCHAR(16) NOT NULL,
    role         VARCHAR(20) NOT NULL,
    is_active    BOOLEAN NOT NULL DEFAULT TRUE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_used_at TIMESTAMPTZ,
    expires_at   TIMESTAMPTZ,
    read_only    BOOLEAN NOT NULL DEFAULT FALSE,
    CONSTRAINT api_key_role_check CHECK (role IN ('admin', 'operator', 'engineer'))
);
CREATE INDEX idx_api_key_user_id ON api_key (user_id);
CREATE INDEX idx_api_key_hash ON api_key (key_hash);
