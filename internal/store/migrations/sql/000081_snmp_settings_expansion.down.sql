DELETE FROM system_setting WHERE key IN (
    'snmp.fallback_credential_profile_id');
