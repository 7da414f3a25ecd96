-- Stored collector configurations (one per recorder), and the attribution columns
-- of the topology tables that point at them.

CREATE TABLE collector_config (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name           VARCHAR(255) NOT NULL UNIQUE,
    description    TEXT,
    -- Secret fields of the document are stored enciphered by the application.
    config         JSONB NOT NULL,
    enabled        BOOLEAN DEFAULT TRUE,
    area_id        UUID REFERENCES area(id) ON DELETE CASCADE,
    status         TEXT NOT NULL DEFAULT 'pending',
    last_seen      TIMESTAMPTZ,
    last_error     TEXT,
    config_version INTEGER NOT NULL DEFAULT 1,
    collector_state JSONB,
    last_data_at   TIMESTAMPTZ,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Only a BGP-LS source may lack a home area; a missing discovery_mode counts as "".
    CONSTRAINT chk_collector_config_area CHECK (
        area_id IS NOT NULL OR COALESCE(config->>'discovery_mode', '') = 'bgpls')
) WITH (fillfactor = 70,
        autovacuum_vacuum_scale_factor = 0.02,
        autovacuum_vacuum_threshold = 25,
        autovacuum_analyze_scale_factor = 0.05);
CREATE INDEX idx_collector_config_enabled ON collector_config (enabled);
CREATE INDEX idx_collector_config_area ON collector_config (area_id);
CREATE INDEX idx_collector_config_status ON collector_config (status);
CREATE INDEX idx_collector_config_eigrp_recorder ON collector_config ((config->>'discovery_mode'))
    WHERE enabled = TRUE;

-- A deleted configuration leaves its rows unattributed rather than deleting them.
ALTER TABLE link
    ADD CONSTRAINT link_reported_by_collector_id_fkey
    FOREIGN KEY (reported_by_collector_id) REFERENCES collector_config(id) ON DELETE SET NULL;
ALTER TABLE stub_network
    ADD CONSTRAINT stub_network_reported_by_collector_id_fkey
    FOREIGN KEY (reported_by_collector_id) REFERENCES collector_config(id) ON DELETE SET NULL;
