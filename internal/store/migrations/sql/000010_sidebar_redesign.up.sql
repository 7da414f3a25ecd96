-- Nothing to do: the hierarchy columns the tree reads (descriptions, routing-domain
-- nesting, area names) are created by version 1.
SELECT 1;
