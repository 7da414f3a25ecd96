-- The first administrator account, with its empty settings.
--
-- No password is built in. The migration runner hashes the operator's initial password
-- (bcrypt, cost 12) and hands only the hash to this file through the session setting
-- lantix.admin_password_hash. Without a usable hash the account is created switched off,
-- with a hash text no password matches; `lantix auth reset-password` sets the password
-- and switches it on. Either way the first login must choose a new password.
WITH supplied AS (
    SELECT NULLIF(current_setting('lantix.admin_password_hash', true), '') AS hash
), checked AS (
    SELECT CASE WHEN hash ~ '^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$' THEN hash END AS hash
    FROM supplied
)
INSERT INTO app_user (username, password_hash, display_name, role, is_active, auth_source,
                      force_password_change)
SELECT 'admin', COALESCE(hash, '!'), 'Administrator', 'admin', hash IS NOT NULL, 'local', TRUE
FROM checked
ON CONFLICT (username) DO NOTHING;

INSERT INTO user_settings (user_id, settings)
SELECT id, '{}'::JSONB FROM app_user WHERE username = 'admin'
ON CONFLICT (user_id) DO NOTHING;
