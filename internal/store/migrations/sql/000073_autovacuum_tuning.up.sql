-- Nothing to do: every busy table is created with its storage settings (versions 2, 4, 14, 39 and 61).
SELECT 1;
