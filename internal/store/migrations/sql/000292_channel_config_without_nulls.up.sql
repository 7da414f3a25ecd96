-- A channel's configuration holds no null member: its read declares each member of a
-- type, and a null one was only ever read as absent. Configurations stored before
-- writes refused a null lose those members, nested ones (webhook headers) included.
UPDATE notification_channel
SET config = jsonb_strip_nulls(config)
WHERE jsonb_typeof(config) = 'object' AND config <> jsonb_strip_nulls(config);
