-- Nothing to do: snmp_target.effective_interval_seconds is created with its default of 300 by version 21.
SELECT 1;
