-- Nothing to do: idx_interface_ipv6_addr is created by version 2.
SELECT 1;
