-- Whether the topology views draw with WebGL. Seeding never overwrites a value an
-- operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('display.webgl_renderer', 'false')
ON CONFLICT (key) DO NOTHING;
