-- Nothing to do: chk_interface_source admits "eigrp" since version 2.
SELECT 1;
