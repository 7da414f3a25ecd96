-- Rates computed across a counter discontinuity (a reset read as a 64-bit wrap) come
-- out far above the link speed. The poller now discards such samples; this clears the
-- ones stored before it did, with the poller's own rule: a sample is implausible when
-- the larger of its two bit rates exceeds the speed by more than 5 %, or 10 Tbit/s
-- when the speed is unknown. Only the rate values go; counters, times and the rows
-- themselves stay.
UPDATE interface_stats_latest
SET in_rate_bps = NULL,
    out_rate_bps = NULL,
    in_pps = NULL,
    out_pps = NULL,
    utilization_pct = NULL
WHERE GREATEST(in_rate_bps, out_rate_bps) >
      CASE WHEN speed_mbps > 0 THEN speed_mbps * 1000000.0 * 1.05 ELSE 1e13 END;

-- Hourly buckets keep no speed of their own (the speed may have changed since), so
-- only bit rates that no link can carry are cleared there. Utilisation was capped at
-- 100 % when it was computed and stays.
UPDATE utilization_history
SET max_in_bps = NULL,
    avg_in_bps = NULL,
    max_out_bps = NULL,
    avg_out_bps = NULL
WHERE GREATEST(max_in_bps, max_out_bps) > 10000000000000;
