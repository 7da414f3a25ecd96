// The collector configuration file: one collector's adjacency (OSPFv2, OSPFv3 or
// IS-IS over GRE), its place in the routing hierarchy, the bus and logging. The
// collector manager builds the same record field by field instead of reading a file,
// then calls ApplyDefaults or ApplyISISDefaults and Validate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flex_process_id.h"
#include "internal/config/common.h"
#include "internal/config/env.h"

namespace lantix::config {

struct ProtocolInstanceConfig {
  std::string Protocol;           // "protocol": "ospfv2", "ospfv3" or "isis"
  lantix::FlexProcessID ProcessID;  // "process_id": text or number in YAML
  std::string AddressFamily;      // "address_family", default "ipv4"
};

struct CollectorSection {
  std::string ID;                // "id"
  std::string Network;           // "network"
  uint32_t AutonomousSystem = 0;  // "autonomous_system"
  std::string RoutingDomain;     // "routing_domain"
  ProtocolInstanceConfig ProtocolInstance;  // "protocol_instance"
};

struct OSPFInterfaceConfig {
  std::string Name;            // "name": the tunnel device
  std::string IP;              // "ip": CIDR text, e.g. "10.254.0.1/30"
  std::string Peer;            // "peer": the router's tunnel address
  int HelloInterval = 0;       // "hello_interval" seconds, default 10
  int DeadInterval = 0;        // "dead_interval" seconds, default 40
  int RetransmitInterval = 0;  // "retransmit_interval" seconds, default 5
  int Cost = 0;                // "cost", default 1000
  int Priority = 0;            // "priority", no default
  int MTU = 0;                 // "mtu", default 1476
};

struct OSPFAuthConfig {
  std::string Type;       // "type": "none", "simple" or "md5"; default "none"
  int KeyID = 0;          // "key_id"
  std::string Key;        // "key" (a secret)
  std::string Password;   // "password" (a secret)
  std::string Algorithm;  // "algorithm": for md5, "sha256", "sha384" or "sha512" select HMAC-SHA
};

struct OSPFConfig {
  std::string RouterID;  // "router_id": dotted IPv4
  std::string Area;      // "area": dotted, or a 32-bit number normalised to dotted form
  std::string AreaType;  // "area_type": normal, stub, nssa, totally_stub, totally_nssa
  OSPFInterfaceConfig Interface;     // "interface"
  OSPFAuthConfig Authentication;     // "authentication"
};

struct ISISInterfaceConfig {
  std::string Name;        // "name"
  std::string IP;          // "ip": CIDR text
  int HelloInterval = 0;   // "hello_interval" seconds, default 10
  int HoldMultiplier = 0;  // "hold_multiplier", default 3
  uint32_t Metric = 0;     // "metric", default 16777215
  int MTU = 0;             // "mtu", default 4000
};

struct ISISAuthConfig {
  std::string Type;  // "type": "none", "md5" or "hmac-sha-256"
  std::string Key;   // "key" (a secret)
  int KeyID = 0;     // "key_id": 0 to 65535, 1 when a type other than none is set
};

struct ISISConfig {
  std::string NET;    // "net": e.g. "49.0001.1921.6800.1001.00"
  std::string Level;  // "level": "level-1", "level-2" or "level-1-2"
  ISISInterfaceConfig Interface;   // "interface"
  ISISAuthConfig Authentication;   // "authentication"
};

struct GREConfig {
  bool Manage = false;  // "manage": the collector creates and removes the tunnel
  std::string Local;    // "local": underlay address of this end
  std::string Remote;   // "remote": underlay address of the router
  int TTL = 0;          // "ttl", default 255
};

struct CollectorConfig {
  CollectorSection Collector;  // "collector"
  OSPFConfig OSPF;             // "ospf"
  ISISConfig ISIS;             // "isis"
  GREConfig GRE;               // "gre"
  NATSConfig NATS;             // "nats"
  LoggingConfig Logging;       // "logging" (level, format)

  // Fills empty OSPF, GRE and logging fields and normalises a non-empty area.
  void ApplyDefaults();
  // Fills empty or zero IS-IS fields (and the address family).
  void ApplyISISDefaults();
  // Checks the record for its protocol; the refusal names the YAML key.
  Status Validate() const;

  // ospf.router_id / ospf.area as a 32-bit number, most significant byte first;
  // 0 when the text is no IPv4 address (an IPv4-mapped IPv6 text counts).
  uint32_t RouterIDAsUint32() const;
  uint32_t AreaIDAsUint32() const;
  // The mask of ospf.interface.ip (4 or 16 bytes); 255.255.255.252 when it does not parse.
  std::vector<uint8_t> NetworkMask() const;
  bool IsStubArea() const;
  bool IsNSSA() const;
  // The OSPFv3 instance ID: 64 for address family exactly "ipv4", else 0.
  uint8_t InstanceID() const;
  bool IsOSPFv3() const;

 private:
  Status validateISIS() const;
  Status validateGRE() const;
};

// A dotted IPv4 text stays; a decimal 32-bit number becomes dotted ("1" → "0.0.0.1");
// anything else is returned unchanged.
std::string NormalizeAreaID(std::string_view area);

// Reads, expands, parses, defaults (ApplyISISDefaults too for protocol "isis") and
// validates the file at `path`. `unset`, when given, receives the environment
// variables referred to without a default that are not set.
Result<CollectorConfig> LoadCollectorConfig(const std::string& path, std::vector<std::string>* unset = nullptr);
Result<CollectorConfig> LoadCollectorConfigText(std::string_view text, const EnvLookup& env = ProcessEnv(),
                                                std::vector<std::string>* unset = nullptr);

}  // namespace lantix::config
