-- Run-time settings shared by every process, as dotted keys with text values.
-- Seeding inserts a key only where it is absent and never overwrites a value.
CREATE TABLE system_setting (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

INSERT INTO system_setting (key, value) VALUES
    ('topology.stale_retention_hours', '168')
ON CONFLICT (key) DO NOTHING;
