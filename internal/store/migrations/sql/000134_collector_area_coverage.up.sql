-- Every (recorder, area) pair for which a topology snapshot has been persisted, with
-- three separate kinds of evidence: the last snapshot (last_seen), the recorder's claim
-- for retention (last_retained_at) and its own health verdict (verification_*, lsdb_*).
CREATE TABLE collector_area_coverage (
    collector_config_id      UUID NOT NULL REFERENCES collector_config(id) ON DELETE CASCADE,
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    lsdb_truncated           BOOLEAN NOT NULL DEFAULT FALSE,
    lsdb_lsa_count           INTEGER,
    lsdb_truncated_at        TIMESTAMPTZ,
    last_retained_at         TIMESTAMPTZ,
    verification_state       VARCHAR(16) NOT NULL DEFAULT 'unknown',
    last_verified_at         TIMESTAMPTZ,
    verification_reason_code VARCHAR(64) NOT NULL DEFAULT '',
    PRIMARY KEY (collector_config_id, area_id),
    CONSTRAINT chk_collector_area_verification_state CHECK (verification_state IN
        ('unknown', 'verified', 'pending', 'unreachable', 'truncated'))
);
CREATE INDEX idx_collector_area_coverage_area ON collector_area_coverage (area_id);
