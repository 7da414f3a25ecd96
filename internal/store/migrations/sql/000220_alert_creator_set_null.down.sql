-- Back to cascading creators. Rows whose creator is gone would have been deleted
-- with that user under the old rule, so they go now.
DELETE FROM notification_channel WHERE created_by IS NULL;
ALTER TABLE notification_channel DROP CONSTRAINT notification_channel_created_by_fkey;
ALTER TABLE notification_channel ADD CONSTRAINT notification_channel_created_by_fkey
    FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE CASCADE;
ALTER TABLE notification_channel ALTER COLUMN created_by SET NOT NULL;

DELETE FROM alert_rule WHERE created_by IS NULL;
ALTER TABLE alert_rule DROP CONSTRAINT alert_rule_created_by_fkey;
ALTER TABLE alert_rule ADD CONSTRAINT alert_rule_created_by_fkey
    FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE CASCADE;
ALTER TABLE alert_rule ALTER COLUMN created_by SET NOT NULL;
