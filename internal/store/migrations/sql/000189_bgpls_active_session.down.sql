-- Nothing to undo: the active sessions stay.
SELECT 1;
