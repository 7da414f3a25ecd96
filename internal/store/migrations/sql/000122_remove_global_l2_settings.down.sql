-- Nothing to restore: the removed rows had no reader and their values are gone.
SELECT 1;
