-- bgpls_active_session is created with bmp_target (version 91) and bgpls_peer
-- (version 184). A reporter whose dump epoch is ahead of its active session has seen
-- that session at least; the active session only ever moves forward.
UPDATE bmp_target
SET bgpls_active_session = bgpls_dump_session
WHERE bgpls_active_session < bgpls_dump_session;
UPDATE bgpls_peer
SET bgpls_active_session = bgpls_dump_session
WHERE bgpls_active_session < bgpls_dump_session;
