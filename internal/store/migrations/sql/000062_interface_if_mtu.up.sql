-- Nothing to do: interface.if_mtu is created by version 2.
SELECT 1;
