-- Nothing to do: api_key.read_only is created by version 16.
SELECT 1;
