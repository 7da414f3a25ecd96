-- Prefix counts of rows discovered over SNMP could not tell a count the router did not
-- report from a real one. bgp_peer.prefixes_received has no default since version 91
-- and every writer now passes the value, null meaning "not measured"; the counts of
-- SNMP rows written before become "not measured" until the next walk writes them.
UPDATE bgp_peer
SET prefixes_received = NULL
WHERE source = 'snmp'
  AND prefixes_received IS NOT NULL;
