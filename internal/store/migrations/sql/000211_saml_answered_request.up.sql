-- The SAML authentication requests already answered: a response (or a copy of it)
-- posted again for the same request is refused, in every api process. Rows are kept
-- until the login state that carried the request has expired.
CREATE TABLE saml_answered_request (
    request_id VARCHAR(64) PRIMARY KEY,
    provider_id UUID NOT NULL REFERENCES auth_provider(id) ON DELETE CASCADE,
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX idx_saml_answered_request_expires ON saml_answered_request (expires_at);
