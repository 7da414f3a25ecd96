-- The live best paths' five references (AS, routing domain, selecting device, next-hop
-- device, source peer) are checked once per statement instead of once per row. Each
-- foreign key ran a look-up and a row lock on its parent for every written row: a full
-- table is a million best paths naming one AS, one domain, one device and a handful
-- of peers, and those checks were more than half of the time of writing them (and
-- several writers locking the same parent rows row by row contended for them). The
-- guarantees stay those of the foreign keys they replace:
--   - inserted or updated rows must name an existing AS, routing domain and device, and
--     an existing next-hop device and source peer when those are set, or the statement
--     fails with SQLSTATE 23503 (foreign_key_violation);
--   - the parents named are locked FOR KEY SHARE until the end of the transaction, so a
--     concurrent deletion of one of them waits and then acts on the new rows too;
--   - deleting (or truncating) an AS, a routing domain or a device deletes the best
--     paths that name it as theirs; deleting a device clears it as a next-hop device,
--     deleting a peer clears it as a source peer; changing the id of a parent that
--     best paths still name fails with 23503.
-- As with the live RIB's peer check, a parent deleted in a REPEATABLE READ or
-- SERIALIZABLE transaction only acts on the rows its snapshot sees. No writer of these
-- parents deletes at those levels.

ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_as_id_fkey;
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_routing_domain_id_fkey;
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_device_id_fkey;
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_next_hop_device_id_fkey;
ALTER TABLE bgp_best_path DROP CONSTRAINT bgp_best_path_source_peer_id_fkey;

CREATE FUNCTION bgp_best_path_check_references() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    as_ids   uuid[];
    rd_ids   uuid[];
    dev_ids  uuid[];
    peer_ids uuid[];
    locked   bigint;
    missing  uuid;
BEGIN
    -- A reference cleared because its parent is being deleted writes no new reference,
    -- and the row's other parents may be going in the same statement: nothing to check.
    IF current_setting('lantix.bgp_best_path_clearing', true) = 'on' THEN
        RETURN NULL;
    END IF;
    -- Every parent the written rows name (an update's unchanged references too: a
    -- parent still named exists, since deleting it acts on the rows naming it).
    SELECT COALESCE(array_agg(DISTINCT n.as_id), '{}'), COALESCE(array_agg(DISTINCT n.routing_domain_id), '{}'),
           COALESCE(array_agg(DISTINCT n.source_peer_id) FILTER (WHERE n.source_peer_id IS NOT NULL), '{}')
      INTO as_ids, rd_ids, peer_ids FROM new_rows n;
    SELECT COALESCE(array_agg(DISTINCT d), '{}') INTO dev_ids FROM (
        SELECT device_id AS d FROM new_rows UNION ALL
        SELECT next_hop_device_id FROM new_rows WHERE next_hop_device_id IS NOT NULL
    ) x;
    -- Per parent one statement locks and counts, so that every parent counted is also
    -- held; a shortfall is then named.
    SELECT count(*) INTO locked FROM (
        SELECT 1 FROM autonomous_system a WHERE a.id = ANY (as_ids) FOR KEY SHARE OF a) l;
    IF locked < cardinality(as_ids) THEN
        SELECT x INTO missing FROM unnest(as_ids) x
        WHERE NOT EXISTS (SELECT 1 FROM autonomous_system a WHERE a.id = x) LIMIT 1;
        RAISE EXCEPTION 'insert or update on table "bgp_best_path" names an AS that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (as_id)=(%s) is not present in table "autonomous_system".', missing);
    END IF;
    SELECT count(*) INTO locked FROM (
        SELECT 1 FROM routing_domain r WHERE r.id = ANY (rd_ids) FOR KEY SHARE OF r) l;
    IF locked < cardinality(rd_ids) THEN
        SELECT x INTO missing FROM unnest(rd_ids) x
        WHERE NOT EXISTS (SELECT 1 FROM routing_domain r WHERE r.id = x) LIMIT 1;
        RAISE EXCEPTION 'insert or update on table "bgp_best_path" names a routing domain that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (routing_domain_id)=(%s) is not present in table "routing_domain".', missing);
    END IF;
    SELECT count(*) INTO locked FROM (
        SELECT 1 FROM device d WHERE d.id = ANY (dev_ids) FOR KEY SHARE OF d) l;
    IF locked < cardinality(dev_ids) THEN
        SELECT x INTO missing FROM unnest(dev_ids) x
        WHERE NOT EXISTS (SELECT 1 FROM device d WHERE d.id = x) LIMIT 1;
        RAISE EXCEPTION 'insert or update on table "bgp_best_path" names a device that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (device_id)=(%s) is not present in table "device".', missing);
    END IF;
    SELECT count(*) INTO locked FROM (
        SELECT 1 FROM bgp_peer p WHERE p.id = ANY (peer_ids) FOR KEY SHARE OF p) l;
    IF locked < cardinality(peer_ids) THEN
        SELECT x INTO missing FROM unnest(peer_ids) x
        WHERE NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE p.id = x) LIMIT 1;
        RAISE EXCEPTION 'insert or update on table "bgp_best_path" names a peer that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (source_peer_id)=(%s) is not present in table "bgp_peer".', missing);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_best_path_insert_references
    AFTER INSERT ON bgp_best_path REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_check_references();
-- The upsert rewrites the next-hop device and the source peer of the rows it updates.
CREATE TRIGGER trg_bgp_best_path_update_references
    AFTER UPDATE ON bgp_best_path REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_check_references();

-- The parents' side: deletions act on the best paths, id changes are refused while
-- best paths still name the row, truncation acts on every best path.
CREATE FUNCTION bgp_best_path_parent_deleted() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'autonomous_system' THEN
        DELETE FROM bgp_best_path b USING old_rows o WHERE b.as_id = o.id;
    ELSIF TG_TABLE_NAME = 'routing_domain' THEN
        DELETE FROM bgp_best_path b USING old_rows o WHERE b.routing_domain_id = o.id;
    ELSIF TG_TABLE_NAME = 'device' THEN
        DELETE FROM bgp_best_path b USING old_rows o WHERE b.device_id = o.id;
        PERFORM set_config('lantix.bgp_best_path_clearing', 'on', true);
        UPDATE bgp_best_path b SET next_hop_device_id = NULL FROM old_rows o WHERE b.next_hop_device_id = o.id;
        PERFORM set_config('lantix.bgp_best_path_clearing', 'off', true);
    ELSIF TG_TABLE_NAME = 'bgp_peer' THEN
        PERFORM set_config('lantix.bgp_best_path_clearing', 'on', true);
        UPDATE bgp_best_path b SET source_peer_id = NULL FROM old_rows o WHERE b.source_peer_id = o.id;
        PERFORM set_config('lantix.bgp_best_path_clearing', 'off', true);
    END IF;
    RETURN NULL;
END
$$;

CREATE FUNCTION bgp_best_path_parent_truncated() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'bgp_peer' THEN
        PERFORM set_config('lantix.bgp_best_path_clearing', 'on', true);
        UPDATE bgp_best_path SET source_peer_id = NULL WHERE source_peer_id IS NOT NULL;
        PERFORM set_config('lantix.bgp_best_path_clearing', 'off', true);
    ELSE
        DELETE FROM bgp_best_path;
    END IF;
    RETURN NULL;
END
$$;

CREATE FUNCTION bgp_best_path_refuse_parent_id_change() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    named boolean;
BEGIN
    IF TG_TABLE_NAME = 'autonomous_system' THEN
        named := EXISTS (SELECT 1 FROM bgp_best_path WHERE as_id = OLD.id);
    ELSIF TG_TABLE_NAME = 'routing_domain' THEN
        named := EXISTS (SELECT 1 FROM bgp_best_path WHERE routing_domain_id = OLD.id);
    ELSIF TG_TABLE_NAME = 'device' THEN
        named := EXISTS (SELECT 1 FROM bgp_best_path WHERE device_id = OLD.id)
              OR EXISTS (SELECT 1 FROM bgp_best_path WHERE next_hop_device_id = OLD.id);
    ELSE
        named := EXISTS (SELECT 1 FROM bgp_best_path WHERE source_peer_id = OLD.id);
    END IF;
    IF named THEN
        RAISE EXCEPTION 'update on table "%" changes the id of a row that table "bgp_best_path" still names',
                TG_TABLE_NAME
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (id)=(%s) is still referenced from table "bgp_best_path".', OLD.id);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_best_path_as_deleted
    AFTER DELETE ON autonomous_system REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_deleted();
CREATE TRIGGER trg_bgp_best_path_rd_deleted
    AFTER DELETE ON routing_domain REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_deleted();
CREATE TRIGGER trg_bgp_best_path_device_deleted
    AFTER DELETE ON device REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_deleted();
CREATE TRIGGER trg_bgp_best_path_peer_deleted
    AFTER DELETE ON bgp_peer REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_deleted();

CREATE TRIGGER trg_bgp_best_path_as_truncated
    AFTER TRUNCATE ON autonomous_system FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_truncated();
CREATE TRIGGER trg_bgp_best_path_rd_truncated
    AFTER TRUNCATE ON routing_domain FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_truncated();
CREATE TRIGGER trg_bgp_best_path_device_truncated
    AFTER TRUNCATE ON device FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_truncated();
CREATE TRIGGER trg_bgp_best_path_peer_truncated
    AFTER TRUNCATE ON bgp_peer FOR EACH STATEMENT EXECUTE FUNCTION bgp_best_path_parent_truncated();

CREATE TRIGGER trg_bgp_best_path_as_id_change
    AFTER UPDATE OF id ON autonomous_system
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION bgp_best_path_refuse_parent_id_change();
CREATE TRIGGER trg_bgp_best_path_rd_id_change
    AFTER UPDATE OF id ON routing_domain
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION bgp_best_path_refuse_parent_id_change();
CREATE TRIGGER trg_bgp_best_path_device_id_change
    AFTER UPDATE OF id ON device
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION bgp_best_path_refuse_parent_id_change();
CREATE TRIGGER trg_bgp_best_path_peer_id_change
    AFTER UPDATE OF id ON bgp_peer
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION bgp_best_path_refuse_parent_id_change();
