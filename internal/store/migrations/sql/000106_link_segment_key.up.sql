-- Nothing to do: link.segment_key and the link key that includes it are created by version 2.
SELECT 1;
