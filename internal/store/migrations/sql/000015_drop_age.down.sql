-- The extension is not needed; nothing is restored.
SELECT 1;
