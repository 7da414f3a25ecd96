-- How area labels are shown.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('display.area_format', 'dotted_quad')
ON CONFLICT (key) DO NOTHING;
