-- Nothing to do: the ifIndex and area keys of interface are created by version 2.
SELECT 1;
