-- The prefix length of a netmask without a loop: the mask's bits as a bit string
-- must read as ones followed by zeros, and their number of ones is the length; any
-- other mask has none. An IPv4 mask is read as a number; an IPv6 mask through its
-- eight hexadecimal groups, '::' expanded.
CREATE OR REPLACE FUNCTION interface_prefix_length_from_mask(m INET) RETURNS SMALLINT
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    bits   TEXT;
    txt    TEXT;
    halves TEXT[];
    head   TEXT[];
    tail   TEXT[];
    groups TEXT[];
BEGIN
    IF family(m) = 4 THEN
        bits := ((host(m)::INET - '0.0.0.0'::INET)::BIT(32))::TEXT;
    ELSE
        txt := host(m);
        IF position('.' IN txt) > 0 THEN
            RETURN NULL;  -- an embedded IPv4 tail is no netmask
        END IF;
        halves := string_to_array(txt, '::');
        head := CASE WHEN halves[1] = '' THEN ARRAY[]::TEXT[] ELSE string_to_array(halves[1], ':') END;
        IF array_length(halves, 1) = 2 THEN
            tail := CASE WHEN halves[2] = '' THEN ARRAY[]::TEXT[] ELSE string_to_array(halves[2], ':') END;
            groups := head || array_fill('0'::TEXT, ARRAY[8 - coalesce(array_length(head, 1), 0)
                                                          - coalesce(array_length(tail, 1), 0)]) || tail;
        ELSE
            groups := head;
        END IF;
        SELECT string_agg((('x' || lpad(g, 4, '0'))::BIT(16))::TEXT, '' ORDER BY i)
          INTO bits FROM unnest(groups) WITH ORDINALITY AS u(g, i);
    END IF;
    IF bits !~ '^1*0*$' THEN
        RETURN NULL;
    END IF;
    RETURN length(rtrim(bits, '0'));
END;
$$;

-- Derived on insert, and on an update only when the mask (or a stray write of the
-- length) changes it: a refresh that rewrites the same mask leaves the row's length
-- as it is without running the function.
DROP TRIGGER IF EXISTS trg_interface_prefix_length ON interface;
CREATE TRIGGER trg_interface_prefix_length
    BEFORE INSERT ON interface
    FOR EACH ROW EXECUTE FUNCTION interface_set_prefix_length();
CREATE TRIGGER trg_interface_prefix_length_update
    BEFORE UPDATE OF mask, prefix_length ON interface
    FOR EACH ROW
    WHEN (OLD.mask IS DISTINCT FROM NEW.mask OR OLD.prefix_length IS DISTINCT FROM NEW.prefix_length)
    EXECUTE FUNCTION interface_set_prefix_length();

-- Rows are refreshed on every snapshot (last_seen, updated_at); with no index on
-- updated_at a refresh that leaves the indexed columns alone is a heap-only update.
-- Nothing reads interfaces in updated_at order, so the index only cost writes.
DROP INDEX IF EXISTS idx_interface_area_updated;
