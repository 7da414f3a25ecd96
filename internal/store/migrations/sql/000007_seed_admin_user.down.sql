-- The settings row goes with the account (ON DELETE CASCADE).
DELETE FROM app_user WHERE username = 'admin';
