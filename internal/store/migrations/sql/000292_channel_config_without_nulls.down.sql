-- Nothing to undo: the null members read as absent, as before.
SELECT 1;
