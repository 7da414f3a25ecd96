-- Shared-risk link groups: operator-defined, named sets of links of one network that
-- are expected to fail together. Deleting a link removes it from every group.
CREATE TABLE srlg (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network_id  UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    name        VARCHAR(100) NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Names are unique within a network, not across networks.
    UNIQUE (network_id, name)
);
CREATE INDEX idx_srlg_network ON srlg (network_id);

CREATE TABLE srlg_member (
    id      UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    srlg_id UUID NOT NULL REFERENCES srlg(id) ON DELETE CASCADE,
    link_id UUID NOT NULL REFERENCES link(id) ON DELETE CASCADE,
    UNIQUE (srlg_id, link_id)
);
CREATE INDEX idx_srlg_member_srlg ON srlg_member (srlg_id);
CREATE INDEX idx_srlg_member_link ON srlg_member (link_id);
