-- Nothing to undo: the closed intervals, deleted paths and cleared marks stay.
SELECT 1;
