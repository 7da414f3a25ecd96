#!/usr/bin/python3
"""An SNMP agent of another implementation (pysnmp) for the client's tests: it serves
pysnmp's own SNMPv2-MIB system group over UDP on 127.0.0.1 to v2c community "public"
and to SNMPv3 users given as NAME:AUTH:AUTHPASS:PRIV:PRIVPASS.

AUTH is MD5, SHA, SHA224, SHA256, SHA384 or SHA512; PRIV is DES, AES, AES192, AES256
(the draft's key extension) or AES192C, AES256C (the key extension Cisco devices use).
It prints "ready PORT" once it listens.

Usage: pysnmp_agent.py PORT USER...
"""
import sys

from pysnmp.carrier.asyncore.dgram import udp
from pysnmp.entity import config, engine
from pysnmp.entity.rfc3413 import cmdrsp, context

AUTH = {
    "MD5": config.usmHMACMD5AuthProtocol,
    "SHA": config.usmHMACSHAAuthProtocol,
    "SHA224": config.usmHMAC128SHA224AuthProtocol,
    "SHA256": config.usmHMAC192SHA256AuthProtocol,
    "SHA384": config.usmHMAC256SHA384AuthProtocol,
    "SHA512": config.usmHMAC384SHA512AuthProtocol,
}
PRIV = {
    "DES": config.usmDESPrivProtocol,
    "AES": config.usmAesCfb128Protocol,
    "AES192": config.usmAesBlumenthalCfb192Protocol,
    "AES256": config.usmAesBlumenthalCfb256Protocol,
    "AES192C": config.usmAesCfb192Protocol,
    "AES256C": config.usmAesCfb256Protocol,
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    port = int(sys.argv[1])
    snmp = engine.SnmpEngine()
    config.addTransport(snmp, udp.domainName, udp.UdpTransport().openServerMode(("127.0.0.1", port)))
    config.addV1System(snmp, "lab-area", "public")
    config.addVacmUser(snmp, 2, "lab-area", "noAuthNoPriv", (1, 3, 6, 1, 2, 1))
    for user in sys.argv[2:]:
        name, auth, auth_pass, priv, priv_pass = user.split(":")
        config.addV3User(snmp, name, AUTH[auth], auth_pass, PRIV[priv], priv_pass)
        config.addVacmUser(snmp, 3, name, "authPriv", (1, 3, 6, 1, 2, 1))
    ctx = context.SnmpContext(snmp)
    cmdrsp.GetCommandResponder(snmp, ctx)
    cmdrsp.NextCommandResponder(snmp, ctx)
    cmdrsp.BulkCommandResponder(snmp, ctx)
    snmp.transportDispatcher.jobStarted(1)
    print("ready", port, flush=True)
    try:
        snmp.transportDispatcher.runDispatcher()
    finally:
        snmp.transportDispatcher.closeDispatcher()


if __name__ == "__main__":
    main()
