-- Notification channels, which rules notify which channels, and the delivery log.
CREATE TABLE notification_channel (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name         VARCHAR(255) NOT NULL UNIQUE,
    channel_type VARCHAR(20) NOT NULL,
    config       JSONB NOT NULL DEFAULT '{}'::JSONB,
    enabled      BOOLEAN NOT NULL DEFAULT TRUE,
    created_by   UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT notification_channel_channel_type_check
        CHECK (channel_type IN ('webhook', 'email', 'slack', 'teams', 'in_app'))
);

CREATE TABLE alert_rule_notification (
    rule_id    UUID NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
    channel_id UUID NOT NULL REFERENCES notification_channel(id) ON DELETE CASCADE,
    notify_on  VARCHAR(20) NOT NULL DEFAULT 'both' CHECK (notify_on IN ('firing', 'resolved', 'both')),
    PRIMARY KEY (rule_id, channel_id)
);

CREATE TABLE notification_log (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    alert_instance_id UUID NOT NULL REFERENCES alert_instance(id) ON DELETE CASCADE,
    channel_id        UUID NOT NULL REFERENCES notification_channel(id) ON DELETE CASCADE,
    status            VARCHAR(20) NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'sent', 'failed')),
    attempted_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    error_message     TEXT
);
CREATE INDEX idx_notif_log_instance ON notification_log (alert_instance_id);
CREATE INDEX idx_notif_log_status ON notification_log (status) WHERE status = 'failed';
CREATE INDEX idx_notification_log_instance_status ON notification_log (alert_instance_id, status);
