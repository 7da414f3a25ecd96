DELETE FROM system_setting WHERE key IN (
    'display.device_name_mode');
