-- Nothing to do: device.evidence_source and link.evidence_source with their checks are
-- created by version 2.
SELECT 1;
