-- Which protocol's areas colour the topology view.
-- Seeding never overwrites a value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('display.area_coloring_preference', 'ospf')
ON CONFLICT (key) DO NOTHING;
