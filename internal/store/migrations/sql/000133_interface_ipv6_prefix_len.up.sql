-- Nothing to do: interface.ipv6_prefix_len with its range check is created by version 2.
SELECT 1;
