-- An empty step: the graph extension it once prepared is not used (version 15 removes
-- it where an old installation still has it). Kept so every database passes through
-- the same versions.
SELECT 1;
