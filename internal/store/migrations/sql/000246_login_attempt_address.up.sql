-- Failed logins per user name and client address. A run of failures from one address
-- locks the name for that address only, so that a stranger guessing from elsewhere
-- cannot keep the account's owner out; login_attempt keeps counting every failure of
-- the name, and a much higher count there still locks it everywhere. The address is
-- the client's as the API saw it (an IPv6 client by its /64 network).
CREATE TABLE login_attempt_address (
    username      VARCHAR(255) NOT NULL,
    address       VARCHAR(64) NOT NULL,
    failure_count INTEGER NOT NULL DEFAULT 0,
    -- End of the current lock; null while the threshold has not been reached.
    locked_until  TIMESTAMPTZ,
    last_attempt  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (username, address)
);
CREATE INDEX idx_login_attempt_address_last_attempt ON login_attempt_address (last_attempt);
