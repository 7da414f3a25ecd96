-- Nothing to do: the verification columns of collector_area_coverage and their check
-- are created by version 134.
SELECT 1;
