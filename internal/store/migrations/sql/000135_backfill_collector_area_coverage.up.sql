-- Coverage of the data persisted before the coverage table existed. A recorder covers
-- an area for which it has persisted topology: the areas of the links and stub networks
-- attributed to it, with their latest sighting as the last snapshot, and its home area
-- once it has delivered data, at its last_data_at. Pairs already recorded are kept as
-- they are; new rows start with the default health ("unknown", not truncated).
INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen, last_retained_at)
SELECT evidence.collector_config_id, evidence.area_id, MAX(evidence.seen), MAX(evidence.seen)
FROM (
    SELECT reported_by_collector_id AS collector_config_id, area_id, last_seen AS seen
    FROM link
    WHERE reported_by_collector_id IS NOT NULL
    UNION ALL
    SELECT reported_by_collector_id, area_id, last_seen
    FROM stub_network
    WHERE reported_by_collector_id IS NOT NULL
    UNION ALL
    SELECT id, area_id, last_data_at
    FROM collector_config
    WHERE area_id IS NOT NULL AND last_data_at IS NOT NULL
) evidence
GROUP BY evidence.collector_config_id, evidence.area_id
ON CONFLICT (collector_config_id, area_id) DO NOTHING;
