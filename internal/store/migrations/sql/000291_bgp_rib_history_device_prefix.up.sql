-- The what-if reads of received paths at a past instant read one router's paths over a
-- range of prefixes (a page of a failed session's table) in one ordered scan. With the
-- router and the AS before the prefix the range is an index range in prefix order on
-- every partition; through the AS-and-prefix index it read every other router's paths
-- of the range too, and prefix by prefix a partition of closed rows took its GiST
-- prefix index instead.
CREATE INDEX idx_bgp_rib_hist_device_prefix ON bgp_rib_entry_history (device_id, as_id, prefix);
