DROP TRIGGER IF EXISTS trg_delete_orphan_device_network ON device_network_membership;
DROP TABLE IF EXISTS device_network_membership;

-- Back to the area-only test of version 26.
CREATE OR REPLACE FUNCTION fn_delete_orphan_device() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM device_area_membership WHERE device_id = OLD.device_id) THEN
        DELETE FROM device WHERE id = OLD.device_id;
    END IF;
    RETURN OLD;
END;
$$;
