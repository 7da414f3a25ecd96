-- Device terminal sessions and their optional recordings (chunks are opaque bytes,
-- enciphered by the proxy when recording encryption is configured).
CREATE TABLE ssh_session (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id          UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    device_router_id TEXT NOT NULL,
    device_hostname  TEXT,
    protocol         VARCHAR(10) NOT NULL CHECK (protocol IN ('ssh', 'telnet')),
    client_ip        TEXT NOT NULL,
    started_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ended_at         TIMESTAMPTZ,
    bytes_sent       BIGINT NOT NULL DEFAULT 0,
    bytes_received   BIGINT NOT NULL DEFAULT 0,
    device_username  TEXT
);
CREATE INDEX idx_ssh_session_user_id ON ssh_session (user_id);
CREATE INDEX idx_ssh_session_started_at ON ssh_session (started_at DESC);
CREATE INDEX idx_ssh_session_router_id ON ssh_session (device_router_id);

CREATE TABLE ssh_session_log (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    session_id  UUID NOT NULL REFERENCES ssh_session(id) ON DELETE CASCADE,
    chunk_index INT NOT NULL,
    data        BYTEA NOT NULL,
    recorded_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (session_id, chunk_index)
);
CREATE INDEX idx_ssh_session_log_session ON ssh_session_log (session_id, chunk_index);
