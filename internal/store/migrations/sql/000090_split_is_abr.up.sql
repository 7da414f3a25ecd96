-- Nothing to do: device is created with is_ospf_abr and is_isis_l1l2 and no combined flag by version 2.
SELECT 1;
