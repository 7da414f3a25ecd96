-- Nothing to do: idx_bgp_rib_hist_prefix_gist is created with bgp_rib_entry_history by
-- version 137.
SELECT 1;
