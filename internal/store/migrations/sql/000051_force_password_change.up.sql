-- The seeded administrator must choose a new password at its first login. The seed
-- (version 7) already creates it so marked; this only catches an account seeded
-- before the flag existed.
UPDATE app_user SET force_password_change = TRUE, updated_at = NOW()
WHERE username = 'admin' AND auth_source = 'local' AND NOT force_password_change;
