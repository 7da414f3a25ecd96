-- Clean-up that no foreign key can express.

-- A device left with no area membership is deleted, and with it everything that
-- references it. Version 100 extends the test to network memberships.
CREATE OR REPLACE FUNCTION fn_delete_orphan_device() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM device_area_membership WHERE device_id = OLD.device_id) THEN
        DELETE FROM device WHERE id = OLD.device_id;
    END IF;
    RETURN OLD;
END;
$$;

CREATE TRIGGER trg_delete_orphan_device
    AFTER DELETE ON device_area_membership
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_device();

-- Active-layout choices name their scope without a foreign key (a scope may be any
-- hierarchy row or the workspace), so deleting a hierarchy row removes the choices
-- made for it here. These fire for rows removed by a cascade too. Saved layouts stay.
CREATE OR REPLACE FUNCTION fn_delete_orphan_layouts_network() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM user_active_layout WHERE scope_id = OLD.id;
    RETURN OLD;
END;
$$;

CREATE OR REPLACE FUNCTION fn_delete_orphan_layouts_rd() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM user_active_layout WHERE scope_id = OLD.id;
    RETURN OLD;
END;
$$;

CREATE OR REPLACE FUNCTION fn_delete_orphan_layouts_pi() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM user_active_layout WHERE scope_id = OLD.id;
    RETURN OLD;
END;
$$;

CREATE OR REPLACE FUNCTION fn_delete_orphan_layouts_area() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM user_active_layout WHERE scope_id = OLD.id;
    RETURN OLD;
END;
$$;

CREATE TRIGGER trg_delete_orphan_layouts_network
    BEFORE DELETE ON network
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_layouts_network();
CREATE TRIGGER trg_delete_orphan_layouts_rd
    BEFORE DELETE ON routing_domain
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_layouts_rd();
CREATE TRIGGER trg_delete_orphan_layouts_pi
    BEFORE DELETE ON protocol_instance
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_layouts_pi();
CREATE TRIGGER trg_delete_orphan_layouts_area
    BEFORE DELETE ON area
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_layouts_area();
