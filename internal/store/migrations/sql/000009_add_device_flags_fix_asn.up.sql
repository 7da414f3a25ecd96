-- Nothing to do: the device flags (is_asbr, is_ospf_abr, is_isis_l1l2) are created by
-- version 2, and autonomous_system.asn is created as BIGINT with its 1..4294967295 check
-- by version 1, so no AS number needs repairing.
SELECT 1;
