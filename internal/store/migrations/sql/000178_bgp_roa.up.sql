-- Imported Route Origin Authorisations. One row is one entry of one AS from one
-- source over one validity interval [valid_from, valid_to); an open row is in force
-- now. Superseded rows are closed, never deleted, so validation at a past instant
-- sees the set then in force.
CREATE TABLE bgp_roa (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    as_id      UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    asn        BIGINT NOT NULL,
    prefix     CIDR NOT NULL,
    max_length INTEGER NOT NULL,
    source     TEXT NOT NULL DEFAULT 'import',
    valid_from TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    valid_to   TIMESTAMPTZ
);
-- The open set per AS and source, read by every import.
CREATE INDEX idx_bgp_roa_open ON bgp_roa (as_id, source) WHERE valid_to IS NULL;
-- Covering-prefix probes over open and closed rows alike.
CREATE INDEX idx_bgp_roa_prefix_gist ON bgp_roa USING gist (prefix inet_ops);
