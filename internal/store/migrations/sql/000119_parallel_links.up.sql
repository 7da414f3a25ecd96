-- Nothing to do: the link key that tells parallel links apart by segment (idx_link_unique) is created by version 2.
SELECT 1;
