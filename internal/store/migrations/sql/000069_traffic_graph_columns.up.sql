-- Nothing to do: the columns the traffic graph reads (interface speed, latest counters, hourly history) are created by versions 2, 25 and 39.
SELECT 1;
