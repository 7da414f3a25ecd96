-- Each device's IP address inventory as read from the device over SNMP, replaced as a
-- whole on every read; consulted when an address has to be bound to a port.
CREATE TABLE device_ip (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id  UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    address    INET NOT NULL,
    if_index   INTEGER NOT NULL,
    if_name    TEXT NOT NULL DEFAULT '',
    first_seen TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (device_id, address)
);
