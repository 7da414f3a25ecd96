DROP TRIGGER IF EXISTS user_session_revoked_auth_version ON user_session;
DROP FUNCTION IF EXISTS user_session_bump_owner_auth_version();
DROP TRIGGER IF EXISTS app_user_auth_version ON app_user;
DROP FUNCTION IF EXISTS app_user_bump_auth_version();
ALTER TABLE app_user DROP COLUMN IF EXISTS auth_version;
