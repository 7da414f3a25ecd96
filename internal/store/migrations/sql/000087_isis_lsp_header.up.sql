-- Headers of the IS-IS LSP fragments of each area, mirrored from the collectors' LSP
-- events.
CREATE TABLE isis_lsp_header (
    area_id            UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    system_id          VARCHAR(14) NOT NULL,
    -- 0 for the router itself.
    pseudonode_id      SMALLINT NOT NULL,
    fragment           SMALLINT NOT NULL,
    seq_number         BIGINT NOT NULL,
    remaining_lifetime INTEGER NOT NULL,
    checksum           INTEGER NOT NULL,
    overload_bit       BOOLEAN NOT NULL DEFAULT FALSE,
    attached_bit       BOOLEAN NOT NULL DEFAULT FALSE,
    -- 1 for level 1, 3 for level 2.
    is_type_bits       SMALLINT NOT NULL DEFAULT 3,
    pdu_length         INTEGER,
    first_seen         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT isis_lsp_header_system_id_check
        CHECK (system_id ~ '^[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}$'),
    PRIMARY KEY (area_id, system_id, pseudonode_id, fragment)
);
CREATE INDEX idx_isis_lsp_header_updated ON isis_lsp_header (area_id, updated_at);
CREATE INDEX idx_isis_lsp_header_first_seen ON isis_lsp_header (area_id, first_seen);
