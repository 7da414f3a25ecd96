-- Nothing to do: app_user.scim_provider_id is created by version 6 and its foreign
-- key to auth_provider by version 147.
SELECT 1;
