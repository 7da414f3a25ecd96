-- Nothing to do: snmp_target.effective_interval_seconds is created by version 21.
SELECT 1;
