DELETE FROM system_setting WHERE key IN (
    'auth.mfa.required_roles');
DROP TABLE IF EXISTS mfa_challenge;
DROP TABLE IF EXISTS user_mfa;
