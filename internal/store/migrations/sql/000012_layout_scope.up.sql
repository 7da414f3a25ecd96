-- Nothing to do: topology_layout.scope_type and scope_id, their indexes, user_active_layout
-- and layout_workspace_default are created by version 6.
SELECT 1;
