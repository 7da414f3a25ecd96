-- BGP peering addresses are recorded as area-less interfaces only when no IGP row of
-- the device owns the address, and once per device and address. Rows written before
-- those rules held are removed: first the BGP rows shadowing an IGP interface of the
-- same device, then, among the remaining BGP rows of one device and address, all but
-- the most recently seen one (ties go to the oldest row, then the lowest ID).
DELETE FROM interface b
WHERE b.source = 'bgp'
  AND b.area_id IS NULL
  AND b.ip_address IS NOT NULL
  AND EXISTS (
      SELECT 1 FROM interface i
      WHERE i.device_id = b.device_id
        AND i.area_id IS NOT NULL
        AND host(i.ip_address) = host(b.ip_address));

DELETE FROM interface b
USING (
    SELECT id,
           ROW_NUMBER() OVER (PARTITION BY device_id, host(ip_address)
                              ORDER BY last_seen DESC, created_at, id) AS rank
    FROM interface
    WHERE source = 'bgp'
      AND area_id IS NULL
      AND ip_address IS NOT NULL
) ranked
WHERE b.id = ranked.id
  AND ranked.rank > 1;
