DROP TABLE IF EXISTS snmp_target;
