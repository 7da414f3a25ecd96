-- Nothing to do: bgp_rib_entry.igp_metric, as_path_len and their indexes are created by version 91.
SELECT 1;
