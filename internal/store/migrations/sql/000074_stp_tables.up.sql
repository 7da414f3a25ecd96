-- Nothing to do: spanning-tree state is not kept in the database, so no table is made
-- here (and version 83 has nothing to drop).
SELECT 1;
