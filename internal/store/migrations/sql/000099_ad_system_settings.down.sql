DELETE FROM system_setting WHERE key IN (
    'routing.ad.ospfv2', 'routing.ad.ospfv3', 'routing.ad.isis', 'routing.ad.ebgp', 'routing.ad.ibgp');
