-- Nothing to restore: the removed row had no reader and its value is gone.
SELECT 1;
