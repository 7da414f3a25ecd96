-- Nothing to do: the SNMP settings of network (credential profiles, timeout, retries, auto-disable threshold, poller_paused) are created by version 1.
SELECT 1;
