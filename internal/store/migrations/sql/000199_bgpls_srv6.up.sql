-- Staged SRv6 SIDs: the same shape as bgpls_node (columns, defaults, checks and
-- indexes, the latter with generated names), so both are written by one statement
-- form. Foreign keys are not copied by LIKE and are added for this table.
CREATE TABLE bgpls_srv6_sid (LIKE bgpls_node INCLUDING ALL);
ALTER TABLE bgpls_srv6_sid
    ADD CONSTRAINT bgpls_srv6_sid_as_id_fkey FOREIGN KEY (as_id)
        REFERENCES autonomous_system(id) ON DELETE CASCADE,
    ADD CONSTRAINT bgpls_srv6_sid_target_id_fkey FOREIGN KEY (target_id)
        REFERENCES bmp_target(id) ON DELETE CASCADE,
    ADD CONSTRAINT bgpls_srv6_sid_peer_id_fkey FOREIGN KEY (peer_id)
        REFERENCES bgpls_peer(id) ON DELETE CASCADE;
