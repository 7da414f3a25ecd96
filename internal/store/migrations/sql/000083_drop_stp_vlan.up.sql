-- Nothing to do: versions 74 and 76 create no tables, so there is nothing to remove.
SELECT 1;
