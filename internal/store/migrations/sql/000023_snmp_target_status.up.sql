-- Nothing to do: the poll status columns of snmp_target (last_poll_at, last_success_at,
-- last_error, interfaces_found) are created by version 21.
SELECT 1;
