DELETE FROM system_setting WHERE key IN (
    'display.area_coloring_preference');
