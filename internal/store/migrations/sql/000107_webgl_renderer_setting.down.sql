DELETE FROM system_setting WHERE key IN (
    'display.webgl_renderer');
