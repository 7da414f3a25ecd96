-- Removes the graph extension where an old installation still has it; a fresh
-- database has none and this does nothing.
DROP EXTENSION IF EXISTS age CASCADE;
