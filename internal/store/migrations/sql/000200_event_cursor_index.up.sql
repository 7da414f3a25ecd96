-- Nothing to do: idx_topo_event_cursor is created with topology_event by version 14.
SELECT 1;
