-- snmp_target.consecutive_failures is created by version 21.
--
-- The built-in rule under which the SNMP poller raises its alerts when it switches a
-- target off after repeated failures. It belongs to the seeded administrator account;
-- where that account no longer exists there is no owner and nothing is seeded.
INSERT INTO alert_rule (id, name, description, severity, event_type, condition, scope_type,
                        scope_id, enabled, cooldown_secs, created_by)
SELECT 'a0000000-0000-0000-0000-000000000001',
       'SNMP target auto-disabled',
       'Fires when an SNMP polling target is automatically disabled after repeated failures',
       'warning',
       'snmp_target_disabled',
       '{}'::JSONB,
       'network',
       '00000000-0000-0000-0000-000000000000',
       TRUE,
       3600,
       id
FROM app_user
WHERE username = 'admin'
ON CONFLICT DO NOTHING;
