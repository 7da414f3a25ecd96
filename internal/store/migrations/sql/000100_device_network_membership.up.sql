-- Devices that belong to a network without an area membership: those the layer-2
-- crawler and EIGRP discovery create or adopt.
CREATE TABLE device_network_membership (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    device_id  UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    network_id UUID NOT NULL REFERENCES network(id) ON DELETE CASCADE,
    UNIQUE (device_id, network_id)
);
CREATE INDEX idx_dnm_device ON device_network_membership (device_id);
CREATE INDEX idx_dnm_network ON device_network_membership (network_id);

-- A device left with neither an area membership nor a network membership is deleted,
-- whichever kind of membership went last.
CREATE OR REPLACE FUNCTION fn_delete_orphan_device() RETURNS TRIGGER
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM device_area_membership WHERE device_id = OLD.device_id)
       AND NOT EXISTS (SELECT 1 FROM device_network_membership WHERE device_id = OLD.device_id) THEN
        DELETE FROM device WHERE id = OLD.device_id;
    END IF;
    RETURN OLD;
END;
$$;

CREATE TRIGGER trg_delete_orphan_device_network
    AFTER DELETE ON device_network_membership
    FOR EACH ROW EXECUTE FUNCTION fn_delete_orphan_device();
