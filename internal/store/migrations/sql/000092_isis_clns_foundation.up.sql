-- The IS-IS area addresses each router advertises in one protocol instance (a NET may
-- carry up to three). The CLNS columns of device (system_id, protocols_supported) and
-- of protocol_instance are created by versions 1 and 2.
CREATE TABLE isis_area_address (
    device_id            UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    protocol_instance_id UUID NOT NULL REFERENCES protocol_instance(id) ON DELETE CASCADE,
    -- Two hexadecimal digits, then groups of a dot and two to four digits:
    -- "49.0001" and "47.0000.0000.00" are both valid.
    area_address         VARCHAR(40) NOT NULL,
    PRIMARY KEY (device_id, protocol_instance_id, area_address),
    CONSTRAINT isis_area_address_area_address_check
        CHECK (area_address ~ '^[0-9A-Fa-f]{2}(\.[0-9A-Fa-f]{2,4})*$')
);
CREATE INDEX idx_isis_area_address_pi ON isis_area_address (protocol_instance_id);
CREATE INDEX idx_isis_area_address_device ON isis_area_address (device_id);
