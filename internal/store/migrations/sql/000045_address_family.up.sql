-- Nothing to do: protocol_instance.address_family is created by version 1; collectors keep their family in their configuration document (version 4).
SELECT 1;
