-- Imported sets of device icons. A pack outlives its creator; its icons go with it.
CREATE TABLE icon_pack (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name        VARCHAR(100) NOT NULL,
    -- A built-in pack may not be deleted.
    builtin     BOOLEAN NOT NULL DEFAULT FALSE,
    brand_color VARCHAR(7),
    created_by  UUID REFERENCES app_user(id) ON DELETE SET NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE icon_pack_icon (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    pack_id     UUID NOT NULL REFERENCES icon_pack(id) ON DELETE CASCADE,
    name        VARCHAR(100) NOT NULL,
    -- The device type the icon stands for, when assigned.
    device_type VARCHAR(50),
    svg_data    TEXT NOT NULL,
    width       REAL NOT NULL,
    height      REAL NOT NULL,
    UNIQUE (pack_id, name)
);
CREATE INDEX idx_icon_pack_icon_pack_id ON icon_pack_icon (pack_id);
CREATE INDEX idx_icon_pack_icon_device_type ON icon_pack_icon (device_type) WHERE device_type IS NOT NULL;
