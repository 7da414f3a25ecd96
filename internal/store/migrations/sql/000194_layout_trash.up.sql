-- Nothing to do: topology_layout.deleted_at and the indexes that leave trashed layouts
-- out are created by version 6.
SELECT 1;
