-- The SAML messages already answered: the request each login state named and the
-- assertion that answered it, kept until the login state that carried them has
-- expired. Every api process writes and reads the same rows, so a response consumed
-- through one process is refused by every other.
CREATE TABLE saml_answered_message (
    kind       VARCHAR(10) NOT NULL CHECK (kind IN ('request', 'assertion')),
    message_id TEXT NOT NULL CHECK (message_id <> ''),
    expires_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (kind, message_id)
);

CREATE INDEX idx_saml_answered_message_expires ON saml_answered_message (expires_at);
