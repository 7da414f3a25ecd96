-- Nothing to do: protocol_instance.description is created by version 1.
SELECT 1;
