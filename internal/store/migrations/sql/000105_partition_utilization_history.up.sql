-- Nothing to do: utilization_history is created by version 39 range-partitioned by month, with its default partition and the partitions of the current and the next two months.
SELECT 1;
