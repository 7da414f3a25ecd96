-- Nothing to do: maintenance_window.created_by and its ON DELETE SET NULL key are
-- created by version 35.
SELECT 1;
