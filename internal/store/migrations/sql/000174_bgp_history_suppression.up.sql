-- Episodes during which the history storm breaker stopped recording for a BMP target,
-- so a gap in the history reads as a known blind spot rather than as no change.
CREATE TABLE bgp_history_suppression (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    bmp_target_id   UUID NOT NULL REFERENCES bmp_target(id) ON DELETE CASCADE,
    as_id           UUID NOT NULL REFERENCES autonomous_system(id) ON DELETE CASCADE,
    kind            VARCHAR(12) NOT NULL,
    started_at      TIMESTAMPTZ NOT NULL,
    -- Null while the suppression is active.
    ended_at        TIMESTAMPTZ,
    -- Final on close; an open episode reads 0, the live count exists only in the engine.
    suppressed_rows BIGINT NOT NULL DEFAULT 0,
    CONSTRAINT bgp_history_suppression_kind_check CHECK (kind IN ('rib', 'best_path'))
);
-- At most one open episode per target and kind.
CREATE UNIQUE INDEX idx_bgp_hist_suppr_open ON bgp_history_suppression (bmp_target_id, kind)
    WHERE ended_at IS NULL;
CREATE INDEX idx_bgp_hist_suppr_scope ON bgp_history_suppression (as_id, started_at);
