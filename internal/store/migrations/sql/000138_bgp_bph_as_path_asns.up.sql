-- bgp_best_path_history.as_path_asns and its GIN index are created by version 136, and
-- the writers fill the column. Rows that have an AS path but no AS list get it here:
-- the path with the characters "{}()" removed, split on white space, its numeric
-- tokens in order. A path without numeric tokens keeps a null list.
UPDATE bgp_best_path_history
SET as_path_asns = ARRAY(
        SELECT t.token::BIGINT
        FROM regexp_split_to_table(btrim(translate(as_path, '{}()', '')), '\s+')
             WITH ORDINALITY AS t(token, position)
        WHERE t.token ~ '^[0-9]{1,18}$'
        ORDER BY t.position)
WHERE as_path_asns IS NULL
  AND translate(as_path, '{}()', '') ~ '(^|\s)[0-9]{1,18}(\s|$)';
