-- Nothing to do: snmp_target is created by version 21 with a nullable device, so a
-- bare seed target needs no change.
SELECT 1;
