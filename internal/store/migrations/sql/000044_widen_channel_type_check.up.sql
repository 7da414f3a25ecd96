-- Nothing to do: notification_channel is created with its full channel_type check by version 19.
SELECT 1;
