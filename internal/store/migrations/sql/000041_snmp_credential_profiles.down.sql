ALTER TABLE IF EXISTS network
    DROP CONSTRAINT IF EXISTS network_snmp_credential_profile_id_fkey,
    DROP CONSTRAINT IF EXISTS network_snmp_fallback_credential_profile_id_fkey,
    DROP CONSTRAINT IF EXISTS network_l2_credential_profile_id_fkey,
    DROP CONSTRAINT IF EXISTS network_l2_fallback_credential_profile_id_fkey;
ALTER TABLE IF EXISTS snmp_target DROP CONSTRAINT IF EXISTS snmp_target_credential_profile_id_fkey;
DROP TABLE IF EXISTS snmp_credential_profile;
