-- Hourly utilisation of each interface, range-partitioned on bucket_time by calendar
-- month (UTC). Month partitions are named utilization_history_YYYY_MM; the default
-- partition catches rows outside them. Retention drops whole month partitions, and
-- the engine's maintenance creates the coming ones; this step creates the current
-- month and the next two so that fresh samples never land in the default partition.
CREATE TABLE utilization_history (
    interface_id     UUID NOT NULL REFERENCES interface(id) ON DELETE CASCADE,
    device_id        UUID NOT NULL,
    -- Start of the hour.
    bucket_time      TIMESTAMPTZ NOT NULL,
    max_util         DOUBLE PRECISION NOT NULL DEFAULT 0,
    avg_util         DOUBLE PRECISION NOT NULL DEFAULT 0,
    samples          INTEGER NOT NULL DEFAULT 0,
    max_in_bps       BIGINT,
    avg_in_bps       BIGINT,
    max_out_bps      BIGINT,
    avg_out_bps      BIGINT,
    -- The interface's raw error counters at the bucket's last sample.
    in_errors_total  BIGINT,
    out_errors_total BIGINT,
    PRIMARY KEY (interface_id, bucket_time)
) PARTITION BY RANGE (bucket_time);

CREATE TABLE utilization_history_default PARTITION OF utilization_history DEFAULT
    WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02);

CREATE INDEX idx_utilization_history_bucket ON utilization_history (bucket_time);
CREATE INDEX idx_utilization_history_device ON utilization_history (device_id);
CREATE INDEX idx_utilization_history_iface_bucket ON utilization_history (interface_id, bucket_time)
    INCLUDE (max_util, avg_util);

DO $$
DECLARE
    first_month TIMESTAMP := date_trunc('month', NOW() AT TIME ZONE 'UTC');
    lo          TIMESTAMP;
    hi          TIMESTAMP;
BEGIN
    FOR i IN 0..2 LOOP
        lo := first_month + make_interval(months => i);
        hi := lo + INTERVAL '1 month';
        EXECUTE format(
            'CREATE TABLE IF NOT EXISTS %I PARTITION OF utilization_history '
            'FOR VALUES FROM (%L) TO (%L) '
            'WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02)',
            'utilization_history_' || to_char(lo, 'YYYY_MM'),
            to_char(lo, 'YYYY-MM-DD') || ' 00:00:00+00',
            to_char(hi, 'YYYY-MM-DD') || ' 00:00:00+00');
    END LOOP;
END;
$$;
