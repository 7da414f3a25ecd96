-- Failed logins per user name, for the lock-out. The name is kept exactly as given
-- (it need not name an account; names differing in case are separate rows).
CREATE TABLE login_attempt (
    username      VARCHAR(255) PRIMARY KEY,
    failure_count INTEGER NOT NULL DEFAULT 0,
    -- End of the current lock; null while the threshold has not been reached.
    locked_until  TIMESTAMPTZ,
    last_attempt  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
