-- A per-account counter of what an issued access token relies on. Every change that
-- must end the account's open access moves it on: a new role, deactivation, a new
-- password, and the revocation of any of its sessions (a rename does not: tokens
-- name the account by its ID). Tokens carry
-- the counter they were issued under; a request whose token carries another one is
-- refused, and the api processes drop their cached view of the account when it moves.
ALTER TABLE app_user ADD COLUMN auth_version bigint NOT NULL DEFAULT 0;

CREATE FUNCTION app_user_bump_auth_version() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.auth_version := OLD.auth_version + 1;
  RETURN NEW;
END;
$$;

CREATE TRIGGER app_user_auth_version
  BEFORE UPDATE ON app_user
  FOR EACH ROW
  WHEN (OLD.role IS DISTINCT FROM NEW.role
        OR OLD.is_active IS DISTINCT FROM NEW.is_active
        OR OLD.password_hash IS DISTINCT FROM NEW.password_hash)
  EXECUTE FUNCTION app_user_bump_auth_version();

CREATE FUNCTION user_session_bump_owner_auth_version() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE app_user SET auth_version = auth_version + 1 WHERE id = NEW.user_id;
  RETURN NULL;
END;
$$;

CREATE TRIGGER user_session_revoked_auth_version
  AFTER UPDATE OF revoked ON user_session
  FOR EACH ROW
  WHEN (NEW.revoked AND NOT OLD.revoked)
  EXECUTE FUNCTION user_session_bump_owner_auth_version();
