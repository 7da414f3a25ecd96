-- Nothing to do: interface.dns_name is created by version 2.
SELECT 1;
