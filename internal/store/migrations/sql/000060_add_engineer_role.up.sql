-- Nothing to do: app_user.role accepts "engineer" since version 6 creates the table.
SELECT 1;
