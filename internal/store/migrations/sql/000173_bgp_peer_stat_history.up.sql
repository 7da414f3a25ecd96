-- Per-peer samples of the BMP Statistics Report counters. Values are stored as the
-- router reports them: counters restart with the session, so readers derive deltas
-- and read a decrease as a reset.
CREATE TABLE bgp_peer_stat_history (
    peer_id           UUID NOT NULL REFERENCES bgp_peer(id) ON DELETE CASCADE,
    -- The router's timestamp, or the time of receipt when it sent none usable.
    recorded_at       TIMESTAMPTZ NOT NULL,
    prefixes_rejected BIGINT NOT NULL DEFAULT 0,
    as_path_loops     BIGINT NOT NULL DEFAULT 0,
    adj_rib_in        BIGINT NOT NULL DEFAULT 0,
    loc_rib           BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (peer_id, recorded_at)
);
-- Retention deletes by age across all peers, which the primary key cannot serve.
CREATE INDEX idx_bgp_peer_stat_hist_recorded ON bgp_peer_stat_history (recorded_at);
