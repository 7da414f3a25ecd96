SELECT E'it\'s', 'it''s'; /* a /* b */ */ SELECT $$x$$;
