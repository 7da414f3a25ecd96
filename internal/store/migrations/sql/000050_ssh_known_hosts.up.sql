-- Remembered SSH host keys of the web terminal (trust on first use), one per host
-- and port.
CREATE TABLE ssh_known_host (
    -- As dialled: a name or an address, without the port.
    host        TEXT NOT NULL,
    port        INTEGER NOT NULL DEFAULT 22,
    key_type    TEXT NOT NULL,
    -- The host key in SSH public-key wire encoding.
    public_key  BYTEA NOT NULL,
    -- SHA-256 fingerprint, for display.
    fingerprint TEXT NOT NULL,
    first_seen  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (host, port)
);
