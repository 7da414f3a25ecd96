-- Staged SR Policy candidate paths. Candidate state belongs to one exporter, one BMP
-- peer/view (policy_source) and one ADD-PATH ID, so the identity extends the common
-- one by both. Inserts are further fenced by the reporter's active session.
CREATE TABLE bgpls_policy (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id           UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    target_id       UUID REFERENCES bmp_target(id) ON DELETE CASCADE,
    peer_id         UUID REFERENCES bgpls_peer(id) ON DELETE CASCADE,
    session_start   BIGINT NOT NULL DEFAULT 0,
    nlri_hash       BYTEA NOT NULL,
    nlri_raw        BYTEA NOT NULL,
    protocol_id     SMALLINT NOT NULL,
    identifier      BIGINT NOT NULL,
    mt_id           INTEGER,
    withheld        BOOLEAN NOT NULL DEFAULT FALSE,
    attrs_discarded BOOLEAN NOT NULL DEFAULT FALSE,
    stale           BOOLEAN NOT NULL DEFAULT FALSE,
    first_seen      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- The BMP peer/view that carried the candidates; matched as a prefix when that
    -- BMP peer ends.
    policy_source   TEXT NOT NULL DEFAULT '',
    policy_peer     TEXT NOT NULL DEFAULT '',
    -- The ADD-PATH path ID.
    path_id         BIGINT NOT NULL DEFAULT 0,
    policy          JSONB NOT NULL,
    CONSTRAINT bgpls_policy_reporter_check CHECK (num_nulls(target_id, peer_id) = 1),
    CONSTRAINT bgpls_policy_nlri_hash_check CHECK (octet_length(nlri_hash) = 32),
    -- Protocol-ID 9: SR Policy.
    CONSTRAINT bgpls_policy_protocol_id_check CHECK (protocol_id = 9),
    CONSTRAINT bgpls_policy_path_id_check CHECK (path_id BETWEEN 0 AND 4294967295)
);
CREATE UNIQUE INDEX idx_bgpls_policy_identity ON bgpls_policy
    (nlri_hash, COALESCE(target_id, peer_id), policy_source, path_id);
CREATE INDEX idx_bgpls_policy_as ON bgpls_policy (as_id);
CREATE INDEX idx_bgpls_policy_target ON bgpls_policy (target_id);
CREATE INDEX idx_bgpls_policy_peer ON bgpls_policy (peer_id);
