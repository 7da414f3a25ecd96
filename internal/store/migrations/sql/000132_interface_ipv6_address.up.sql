-- Nothing to do: interface.ipv6_address with its family check is created by version 2.
SELECT 1;
