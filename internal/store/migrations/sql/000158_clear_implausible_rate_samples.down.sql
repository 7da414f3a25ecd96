-- Nothing to undo: the cleared rates are not restored.
SELECT 1;
