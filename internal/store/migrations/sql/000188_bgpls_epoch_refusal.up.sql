-- The dump epoch and the refusal latch with its reason are created with bmp_target
-- (version 91) and bgpls_peer (version 184). A latch set before reasons were recorded
-- could only have been set by an exceeded object budget.
UPDATE bmp_target
SET bgpls_refusal_reason = 'budget'
WHERE bgpls_exceeded AND bgpls_refusal_reason = '';
UPDATE bgpls_peer
SET bgpls_refusal_reason = 'budget'
WHERE bgpls_exceeded AND bgpls_refusal_reason = '';
