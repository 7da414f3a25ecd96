-- The graph records of the topology history are written with lz4 instead of the
-- default pglz: a 2,000-router area's record is several megabytes of JSON, and pglz
-- spent most of the insert compressing it. Readers see the same value; rows written
-- before this version keep their compression until they are rewritten. A server built
-- without lz4 keeps pglz.
DO $$
BEGIN
    ALTER TABLE topology_snapshot ALTER COLUMN topology_data SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported THEN
    RAISE NOTICE 'lz4 is not available on this server: topology_snapshot keeps pglz';
END
$$;
