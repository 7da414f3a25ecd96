-- Nothing to undo: backfilled rows cannot be told from rows recorded later.
SELECT 1;
