-- Nothing to change: a rule whose scope names a hierarchy node that no longer exists
-- is kept as it is. The evaluator reports it on every reload as resolving to no areas,
-- and it fires nowhere until an operator re-scopes or deletes it, so no row is lost
-- or silently disabled here.
SELECT 1;
