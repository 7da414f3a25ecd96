-- Headers (not bodies) of the OSPF LSAs of each area, mirrored from the collectors'
-- LSDB events. Rows are upserted constantly, so dead versions are vacuumed early.
CREATE TABLE lsdb_header (
    area_id      UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    lsa_type     SMALLINT NOT NULL,
    ls_id        VARCHAR(50) NOT NULL,
    adv_router   VARCHAR(50) NOT NULL,
    seq_number   BIGINT NOT NULL,
    ls_age       SMALLINT NOT NULL,
    checksum     INTEGER NOT NULL,
    options      SMALLINT NOT NULL DEFAULT 0,
    -- Name of the collector that reported it.
    collector_id VARCHAR(100),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    first_seen   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (area_id, lsa_type, ls_id, adv_router)
) WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02);
CREATE INDEX idx_lsdb_header_first_seen ON lsdb_header (area_id, first_seen);
