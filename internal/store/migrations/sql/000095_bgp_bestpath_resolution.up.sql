-- Nothing to do: bgp_best_path.igp_metric, source and ecmp_count are created by version 91.
SELECT 1;
