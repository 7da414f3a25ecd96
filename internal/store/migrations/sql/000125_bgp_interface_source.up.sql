-- Nothing to do: chk_interface_source is created by version 2 with "bgp" among its values.
SELECT 1;
