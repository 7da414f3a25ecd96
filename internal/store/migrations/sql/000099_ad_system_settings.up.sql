-- Administrative distances used by path computation. Seeding never overwrites a value
-- an operator has set; the EIGRP distances have no row and use built-in defaults.
INSERT INTO system_setting (key, value) VALUES
    ('routing.ad.ospfv2', '110'),
    ('routing.ad.ospfv3', '110'),
    ('routing.ad.isis', '115'),
    ('routing.ad.ebgp', '20'),
    ('routing.ad.ibgp', '200')
ON CONFLICT (key) DO NOTHING;
