-- Nothing to do: interface.prefix_length and the trigger that derives it from the mask are created by version 2.
SELECT 1;
