-- Nothing to do: app_user.scim_managed is created by version 6.
SELECT 1;
