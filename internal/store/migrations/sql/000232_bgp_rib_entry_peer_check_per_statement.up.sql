-- The live RIB's reference to its peer is checked once per statement instead of once
-- per row. A foreign key runs a lookup and a row lock on bgp_peer for every inserted
-- row; a full table of one peer is a million rows with one peer ID, and that check was
-- nearly half of the time of writing it. The guarantees stay those of the foreign key
-- it replaces:
--   - inserted rows (and rows whose peer_id is changed) must name an existing peer,
--     or the statement fails with SQLSTATE 23503 (foreign_key_violation);
--   - the peers named are locked FOR KEY SHARE until the end of the transaction, so a
--     concurrent deletion of one of them waits and then removes the new rows too;
--   - deleting a peer deletes its rows, truncating bgp_peer empties bgp_rib_entry, and
--     changing the id of a peer that still has rows fails with 23503.
-- One difference remains: a peer deleted in a REPEATABLE READ or SERIALIZABLE
-- transaction only deletes the rows its snapshot sees, where the foreign key raised a
-- serialization failure for rows committed after that snapshot. No writer of bgp_peer
-- deletes at those levels.

ALTER TABLE bgp_rib_entry DROP CONSTRAINT bgp_rib_entry_peer_id_fkey;

CREATE FUNCTION bgp_rib_entry_check_peers() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    wanted  bigint;
    locked  bigint;
    missing uuid;
BEGIN
    SELECT count(DISTINCT peer_id) INTO wanted FROM new_rows;
    -- One statement locks and counts, so that every peer counted is also held.
    SELECT count(*) INTO locked FROM (
        SELECT 1 FROM bgp_peer p WHERE p.id IN (SELECT peer_id FROM new_rows) FOR KEY SHARE OF p
    ) l;
    IF locked < wanted THEN
        SELECT n.peer_id INTO missing FROM new_rows n
        WHERE NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE p.id = n.peer_id) LIMIT 1;
        RAISE EXCEPTION 'insert or update on table "bgp_rib_entry" names a peer that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (peer_id)=(%s) is not present in table "bgp_peer".', missing);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_rib_entry_insert_peers
    AFTER INSERT ON bgp_rib_entry REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_rib_entry_check_peers();
-- A changed peer_id is checked row by row; upserts never set peer_id, so this
-- trigger never fires for them.
CREATE FUNCTION bgp_rib_entry_check_changed_peer() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM 1 FROM bgp_peer p WHERE p.id = NEW.peer_id FOR KEY SHARE OF p;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'insert or update on table "bgp_rib_entry" names a peer that does not exist'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (peer_id)=(%s) is not present in table "bgp_peer".', NEW.peer_id);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_rib_entry_update_peer
    AFTER UPDATE OF peer_id ON bgp_rib_entry
    FOR EACH ROW WHEN (OLD.peer_id IS DISTINCT FROM NEW.peer_id) EXECUTE FUNCTION bgp_rib_entry_check_changed_peer();

CREATE FUNCTION bgp_peer_delete_rib_entries() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM bgp_rib_entry r USING old_rows o WHERE r.peer_id = o.id;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_peer_delete_rib_entries
    AFTER DELETE ON bgp_peer REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_peer_delete_rib_entries();

CREATE FUNCTION bgp_peer_refuse_id_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM bgp_rib_entry WHERE peer_id = OLD.id) THEN
        RAISE EXCEPTION 'update on table "bgp_peer" changes the id of a peer that table "bgp_rib_entry" still names'
            USING ERRCODE = 'foreign_key_violation',
                  DETAIL = format('Key (id)=(%s) is still referenced from table "bgp_rib_entry".', OLD.id);
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_peer_refuse_id_change
    AFTER UPDATE OF id ON bgp_peer
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION bgp_peer_refuse_id_change();

CREATE FUNCTION bgp_peer_truncate_rib_entries() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM bgp_rib_entry;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_bgp_peer_truncate_rib_entries
    AFTER TRUNCATE ON bgp_peer
    FOR EACH STATEMENT EXECUTE FUNCTION bgp_peer_truncate_rib_entries();
