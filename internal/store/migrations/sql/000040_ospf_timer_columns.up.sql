-- Nothing to do: the OSPF timer columns of interface are created by version 2.
SELECT 1;
