-- Segment-routing data learnt from IS-IS: one SR capability per device (SRGB, SRLB,
-- node MSD), and the prefix and adjacency SIDs of each area.
CREATE TABLE sr_capability (
    device_id   UUID PRIMARY KEY REFERENCES device(id) ON DELETE CASCADE,
    -- Arrays of objects with the integer members "base" and "range".
    srgb_ranges JSONB NOT NULL,
    srlb_ranges JSONB,
    node_msd    SMALLINT,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE sr_prefix_sid (
    area_id       UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    prefix        CIDR NOT NULL,
    -- An index into the SRGB or an absolute label, as the flags say.
    sid_value     INTEGER NOT NULL,
    algorithm     SMALLINT NOT NULL DEFAULT 0,
    flags         SMALLINT NOT NULL DEFAULT 0,
    adv_router_id UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (area_id, prefix, algorithm, adv_router_id)
);
CREATE INDEX idx_sr_prefix_sid_device ON sr_prefix_sid (adv_router_id);

CREATE TABLE sr_adj_sid (
    area_id     UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    device_id   UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    neighbor_id UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    sid_label   INTEGER NOT NULL,
    flags       SMALLINT NOT NULL DEFAULT 0,
    weight      SMALLINT NOT NULL DEFAULT 0,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (area_id, device_id, neighbor_id, sid_label)
);
CREATE INDEX idx_sr_adj_sid_device ON sr_adj_sid (device_id);
CREATE INDEX idx_sr_adj_sid_neighbor ON sr_adj_sid (neighbor_id);
