-- Nothing to do: every foreign key of the hierarchy and topology tables is created
-- with its final ON DELETE rule by versions 1, 2 and 4.
SELECT 1;
