DELETE FROM system_setting WHERE key IN (
    'ssh.allow_telnet_fallback');
