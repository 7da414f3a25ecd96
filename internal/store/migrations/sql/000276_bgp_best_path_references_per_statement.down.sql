DROP TRIGGER IF EXISTS trg_bgp_best_path_peer_id_change ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_best_path_device_id_change ON device;
DROP TRIGGER IF EXISTS trg_bgp_best_path_rd_id_change ON routing_domain;
DROP TRIGGER IF EXISTS trg_bgp_best_path_as_id_change ON autonomous_system;
DROP TRIGGER IF EXISTS trg_bgp_best_path_peer_truncated ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_best_path_device_truncated ON device;
DROP TRIGGER IF EXISTS trg_bgp_best_path_rd_truncated ON routing_domain;
DROP TRIGGER IF EXISTS trg_bgp_best_path_as_truncated ON autonomous_system;
DROP TRIGGER IF EXISTS trg_bgp_best_path_peer_deleted ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_best_path_device_deleted ON device;
DROP TRIGGER IF EXISTS trg_bgp_best_path_rd_deleted ON routing_domain;
DROP TRIGGER IF EXISTS trg_bgp_best_path_as_deleted ON autonomous_system;
DROP TRIGGER IF EXISTS trg_bgp_best_path_update_references ON bgp_best_path;
DROP TRIGGER IF EXISTS trg_bgp_best_path_insert_references ON bgp_best_path;
DROP FUNCTION IF EXISTS bgp_best_path_refuse_parent_id_change();
DROP FUNCTION IF EXISTS bgp_best_path_parent_truncated();
DROP FUNCTION IF EXISTS bgp_best_path_parent_deleted();
DROP FUNCTION IF EXISTS bgp_best_path_check_references();
-- Rows naming a parent that is gone cannot be kept under the restored keys: the
-- cascading ones go, the clearing ones are cleared.
DELETE FROM bgp_best_path b WHERE NOT EXISTS (SELECT 1 FROM autonomous_system a WHERE a.id = b.as_id)
    OR NOT EXISTS (SELECT 1 FROM routing_domain r WHERE r.id = b.routing_domain_id)
    OR NOT EXISTS (SELECT 1 FROM device d WHERE d.id = b.device_id);
UPDATE bgp_best_path b SET next_hop_device_id = NULL
    WHERE next_hop_device_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM device d WHERE d.id = b.next_hop_device_id);
UPDATE bgp_best_path b SET source_peer_id = NULL
    WHERE source_peer_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE p.id = b.source_peer_id);
ALTER TABLE bgp_best_path ADD CONSTRAINT bgp_best_path_as_id_fkey
    FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE;
ALTER TABLE bgp_best_path ADD CONSTRAINT bgp_best_path_routing_domain_id_fkey
    FOREIGN KEY (routing_domain_id) REFERENCES routing_domain(id) ON DELETE CASCADE;
ALTER TABLE bgp_best_path ADD CONSTRAINT bgp_best_path_next_hop_device_id_fkey
    FOREIGN KEY (next_hop_device_id) REFERENCES device(id) ON DELETE SET NULL;
ALTER TABLE bgp_best_path ADD CONSTRAINT bgp_best_path_source_peer_id_fkey
    FOREIGN KEY (source_peer_id) REFERENCES bgp_peer(id) ON DELETE SET NULL;
ALTER TABLE bgp_best_path ADD CONSTRAINT bgp_best_path_device_id_fkey
    FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE;
