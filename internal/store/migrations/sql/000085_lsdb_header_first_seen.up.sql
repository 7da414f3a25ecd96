-- Nothing to do: lsdb_header.first_seen and its index are created by version 61.
SELECT 1;
