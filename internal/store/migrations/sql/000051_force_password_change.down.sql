-- Nothing to undo: the seed itself sets the flag, so clearing it here would not give
-- back the earlier state, and it must not lift a pending password change.
SELECT 1;
