-- Nothing to do: bgp_peer.source with its check and comment is created by version 91.
SELECT 1;
