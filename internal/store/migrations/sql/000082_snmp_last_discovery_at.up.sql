-- Nothing to do: snmp_target.last_discovery_at is created by version 21.
SELECT 1;
