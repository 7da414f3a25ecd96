-- SRv6 data that IS-IS advertises, per area and device: the device's whole SRv6
-- record as JSON, plus its locators in a form that address containment searches can
-- use. Observations are per area so the level-1 and level-2 views of one router stay
-- independent. (The SRv6 service column of evpn_member and the 'srv6' encapsulation
-- are created with the EVPN tables, version 144.)
CREATE TABLE srv6_observation (
    area_id     UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    device_id   UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    -- Stored and returned as given; never interpreted here.
    data        JSONB NOT NULL,
    observed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (area_id, device_id)
);

CREATE TABLE srv6_locator (
    area_id      UUID NOT NULL,
    device_id    UUID NOT NULL,
    locator      CIDR NOT NULL,
    mtid         INTEGER NOT NULL,
    algorithm    SMALLINT NOT NULL,
    -- The locator's flags byte.
    flags        SMALLINT NOT NULL,
    -- The prefix-attribute flags byte; null when not advertised.
    prefix_flags SMALLINT,
    PRIMARY KEY (area_id, device_id, locator, mtid, algorithm),
    CONSTRAINT srv6_locator_observation_fkey FOREIGN KEY (area_id, device_id)
        REFERENCES srv6_observation (area_id, device_id) ON DELETE CASCADE,
    CONSTRAINT srv6_locator_family_check CHECK (family(locator) = 6),
    CONSTRAINT srv6_locator_mtid_check CHECK (mtid BETWEEN 0 AND 4095),
    CONSTRAINT srv6_locator_algorithm_check CHECK (algorithm BETWEEN 0 AND 255)
);
-- Which locators contain an address.
CREATE INDEX idx_srv6_locator_containment ON srv6_locator USING gist (locator inet_ops);
