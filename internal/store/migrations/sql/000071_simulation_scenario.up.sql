-- Saved what-if scenarios: a list of topology mutations over a protocol instance or a
-- network. scope_id has no foreign key, so a scenario outlives its scope.
CREATE TABLE simulation_scenario (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id      UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    scope_type   VARCHAR(30) NOT NULL,
    scope_id     UUID NOT NULL,
    name         VARCHAR(100) NOT NULL,
    description  TEXT NOT NULL DEFAULT '',
    -- A JSON array, passed through unchanged.
    mutations    JSONB NOT NULL DEFAULT '[]'::JSONB,
    -- Visible to every user.
    shared       BOOLEAN NOT NULL DEFAULT FALSE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    context_note TEXT,
    CONSTRAINT simulation_scenario_scope_type_check CHECK (scope_type IN ('protocol_instance', 'network'))
);
CREATE INDEX idx_sim_scenario_user_scope ON simulation_scenario
    (user_id, scope_type, scope_id, updated_at DESC);
CREATE INDEX idx_sim_scenario_shared_scope ON simulation_scenario
    (scope_type, scope_id, updated_at DESC) WHERE shared;
-- One owner's scenario names are distinct within a scope.
CREATE UNIQUE INDEX idx_sim_scenario_user_scope_name ON simulation_scenario
    (user_id, scope_type, scope_id, name);
