-- The latest counters, rates and utilisation of each interface: one row per interface,
-- rewritten by the SNMP poller's counter step.
CREATE TABLE interface_stats_latest (
    interface_id    UUID PRIMARY KEY REFERENCES interface(id) ON DELETE CASCADE,
    device_id       UUID NOT NULL,
    if_index        INTEGER NOT NULL,
    collected_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    speed_mbps      INTEGER,
    in_octets       BIGINT,
    out_octets      BIGINT,
    in_ucast_pkts   BIGINT,
    out_ucast_pkts  BIGINT,
    in_errors       BIGINT,
    out_errors      BIGINT,
    in_discards     BIGINT,
    out_discards    BIGINT,
    in_rate_bps     DOUBLE PRECISION,
    out_rate_bps    DOUBLE PRECISION,
    in_pps          DOUBLE PRECISION,
    out_pps         DOUBLE PRECISION,
    utilization_pct DOUBLE PRECISION
);
CREATE INDEX idx_interface_stats_latest_device ON interface_stats_latest (device_id);
