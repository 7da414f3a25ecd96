-- Nothing to do: the protocol checks of l2_neighbor and l2_discovered_neighbor accept "lldp+cdp" since version 70.
SELECT 1;
