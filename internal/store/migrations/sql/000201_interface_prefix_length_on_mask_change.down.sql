CREATE INDEX IF NOT EXISTS idx_interface_area_updated ON interface (area_id, updated_at DESC);

DROP TRIGGER IF EXISTS trg_interface_prefix_length_update ON interface;
DROP TRIGGER IF EXISTS trg_interface_prefix_length ON interface;
CREATE TRIGGER trg_interface_prefix_length
    BEFORE INSERT OR UPDATE OF mask ON interface
    FOR EACH ROW EXECUTE FUNCTION interface_set_prefix_length();

CREATE OR REPLACE FUNCTION interface_prefix_length_from_mask(m INET) RETURNS SMALLINT
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
    g      INTEGER;
    maxlen INTEGER;
    base   TEXT;
BEGIN
    IF family(m) = 4 THEN
        maxlen := 32;
        base := '0.0.0.0/';
    ELSE
        maxlen := 128;
        base := '::/';
    END IF;
    FOR g IN 0..maxlen LOOP
        IF host(netmask((base || g)::INET)) = host(m) THEN
            RETURN g;
        END IF;
    END LOOP;
    RETURN NULL;
END;
$$;
