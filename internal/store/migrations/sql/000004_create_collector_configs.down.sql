ALTER TABLE IF EXISTS stub_network DROP CONSTRAINT IF EXISTS stub_network_reported_by_collector_id_fkey;
ALTER TABLE IF EXISTS link DROP CONSTRAINT IF EXISTS link_reported_by_collector_id_fkey;
DROP TABLE IF EXISTS collector_config;
