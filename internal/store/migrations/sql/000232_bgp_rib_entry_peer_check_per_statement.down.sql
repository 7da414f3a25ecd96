DROP TRIGGER IF EXISTS trg_bgp_peer_truncate_rib_entries ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_peer_refuse_id_change ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_peer_delete_rib_entries ON bgp_peer;
DROP TRIGGER IF EXISTS trg_bgp_rib_entry_update_peer ON bgp_rib_entry;
DROP TRIGGER IF EXISTS trg_bgp_rib_entry_insert_peers ON bgp_rib_entry;
DROP FUNCTION IF EXISTS bgp_peer_truncate_rib_entries();
DROP FUNCTION IF EXISTS bgp_peer_refuse_id_change();
DROP FUNCTION IF EXISTS bgp_peer_delete_rib_entries();
DROP FUNCTION IF EXISTS bgp_rib_entry_check_changed_peer();
DROP FUNCTION IF EXISTS bgp_rib_entry_check_peers();
-- Rows whose peer is gone cannot be kept under the restored key.
DELETE FROM bgp_rib_entry r WHERE NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE p.id = r.peer_id);
ALTER TABLE bgp_rib_entry ADD CONSTRAINT bgp_rib_entry_peer_id_fkey
    FOREIGN KEY (peer_id) REFERENCES bgp_peer(id) ON DELETE CASCADE;
