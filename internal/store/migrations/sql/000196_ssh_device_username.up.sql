-- Nothing to do: ssh_session.device_username is created by version 17.
SELECT 1;
