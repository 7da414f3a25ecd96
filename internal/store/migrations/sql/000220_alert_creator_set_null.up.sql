-- Deleting a user no longer deletes the alert rules and notification channels that
-- user created (among them the built-in rule the SNMP poller raises its alerts
-- under): the creator becomes unknown instead, as for maintenance windows.
ALTER TABLE alert_rule ALTER COLUMN created_by DROP NOT NULL;
ALTER TABLE alert_rule DROP CONSTRAINT alert_rule_created_by_fkey;
ALTER TABLE alert_rule ADD CONSTRAINT alert_rule_created_by_fkey
    FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL;

ALTER TABLE notification_channel ALTER COLUMN created_by DROP NOT NULL;
ALTER TABLE notification_channel DROP CONSTRAINT notification_channel_created_by_fkey;
ALTER TABLE notification_channel ADD CONSTRAINT notification_channel_created_by_fkey
    FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL;
