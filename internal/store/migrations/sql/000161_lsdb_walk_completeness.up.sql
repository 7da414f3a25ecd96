-- Nothing to do: the LSDB truncation columns of collector_area_coverage are created
-- by version 134.
SELECT 1;
