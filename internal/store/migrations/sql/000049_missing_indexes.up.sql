-- Nothing to do: the indexes of the earlier tables are created with their tables (versions 1 to 28).
SELECT 1;
