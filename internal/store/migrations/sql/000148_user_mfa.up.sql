-- The second authentication factor of local accounts (a TOTP secret with one-time
-- recovery codes) and the short-lived, single-use challenge that links the password
-- step of a login to the second-factor step.
CREATE TABLE user_mfa (
    user_id        UUID PRIMARY KEY REFERENCES app_user(id) ON DELETE CASCADE,
    type           VARCHAR(10) NOT NULL DEFAULT 'totp' CHECK (type IN ('totp')),
    -- The base32 secret, enciphered by the application with the user ID as associated data.
    secret         TEXT NOT NULL,
    -- Null while enrolment is pending; a pending enrolment never gates login.
    confirmed_at   TIMESTAMPTZ,
    -- bcrypt hashes of the unused recovery codes.
    recovery_codes JSONB NOT NULL DEFAULT '[]'::JSONB,
    -- The last TOTP time step consumed; a code is accepted only for a later one.
    last_timestep  BIGINT,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE mfa_challenge (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id    UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_mfa_challenge_expires ON mfa_challenge (expires_at);

-- No role is required to enrol until an operator says so. Seeding never overwrites a
-- value an operator has set.
INSERT INTO system_setting (key, value) VALUES
    ('auth.mfa.required_roles', '')
ON CONFLICT (key) DO NOTHING;
