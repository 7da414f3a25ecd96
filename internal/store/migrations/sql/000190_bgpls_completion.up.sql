-- The completion marker columns are created with bmp_target (version 91) and
-- bgpls_peer (version 184). A missing End-of-RIB is now recorded as an inferred
-- completion rather than as lost objects, so latches set for that reason alone are
-- cleared.
UPDATE bmp_target
SET bgpls_exceeded = FALSE,
    bgpls_refusal_reason = ''
WHERE bgpls_exceeded AND bgpls_refusal_reason = 'dump completion not observed';
UPDATE bgpls_peer
SET bgpls_exceeded = FALSE,
    bgpls_refusal_reason = ''
WHERE bgpls_exceeded AND bgpls_refusal_reason = 'dump completion not observed';
