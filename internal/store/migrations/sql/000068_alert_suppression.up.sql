-- Silenced (rule, entity) pairs: a suppressed entity does not fire its rule.
CREATE TABLE alert_suppression (
    rule_id    UUID NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
    -- The same key as alert_instance.entity_key.
    entity_key TEXT NOT NULL,
    reason     TEXT NOT NULL DEFAULT '',
    created_by UUID REFERENCES app_user(id) ON DELETE SET NULL,
    -- Refreshed when the suppression is written again.
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (rule_id, entity_key)
);
CREATE INDEX idx_alert_suppression_rule ON alert_suppression (rule_id);
