-- Nothing to do: bgp_best_path.deciding_step is created by version 91.
SELECT 1;
