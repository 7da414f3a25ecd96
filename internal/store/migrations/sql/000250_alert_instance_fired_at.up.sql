-- The alert list pages newest fired first over every instance when no filter narrows
-- it: without an index on the firing time each page sorts the whole table.
CREATE INDEX IF NOT EXISTS idx_alert_instance_fired_at ON alert_instance (fired_at DESC);
