-- Nothing to do: the text columns of device are created at their full width by version 2.
SELECT 1;
