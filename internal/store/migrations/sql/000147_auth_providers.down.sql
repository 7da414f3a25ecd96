DELETE FROM system_setting WHERE key IN (
    'auth.external_url', 'auth.local_login', 'auth.link_by_email');
ALTER TABLE app_user DROP CONSTRAINT IF EXISTS app_user_scim_provider_id_fkey;
DROP TABLE IF EXISTS user_identity;
DROP TABLE IF EXISTS auth_provider;
