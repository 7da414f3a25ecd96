-- The received-path reads at a past instant read the rows closed after it apart from
-- the open ones. Inside a month of churn most closed rows of the month's partition
-- ended before the instant: through this index the read takes only those that closed
-- after it. The open rows (the default partition's) have no closing time and no entry.
CREATE INDEX idx_bgp_rib_hist_closed_to ON bgp_rib_entry_history (valid_to) WHERE valid_to IS NOT NULL;
