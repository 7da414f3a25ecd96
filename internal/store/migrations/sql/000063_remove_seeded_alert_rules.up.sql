-- The only rule the schema seeds is the built-in "SNMP target auto-disabled" rule
-- (a0000000-0000-0000-0000-000000000001, version 30), which the SNMP poller needs and
-- which stays. No other rule was ever seeded, so there is nothing to remove; rules
-- operators made are theirs and are never touched here.
SELECT 1;
