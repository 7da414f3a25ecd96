// What every OSPF (and IS-IS) reader over SNMP shares: the configuration of one
// SNMP-mode recorder and its session, the decoding of OSPF-MIB and OSPFv3-MIB row
// indexes from variable names, the readings of SNMP values as integers, truth
// values, bytes and address text, and the per-area SPF-run counter column.
//
// Variable names and columns are OIDs as text with a leading "." and no trailing
// "."; a row belongs to a column only when its name continues with ".", so the
// column 1.3 never matches a name under 1.30.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/snmp/client/client.h"
#include "internal/store/snmp.h"

namespace lantix::snmp {

// The configuration of one SNMP-mode recorder (OSPF or IS-IS by SNMP).
struct DiscoveryConfig {
  std::string TargetIP;
  std::string SNMPVersion;  // "v2c" or "v3"
  std::string Community;
  std::optional<store::SNMPV3> V3Config;
  int Port = 0;
  std::string Network;
  uint32_t ASN = 0;
  std::string Domain;
  std::string Protocol;
  std::string ProcessID;
  std::string AddressFamily;
  std::string AreaID;  // for IS-IS the area scope
  std::chrono::seconds PollInterval{0};
  bool CrawlABRs = false;
  int MaxDepth = 0;
  bool ISISBootstrapEnabled = false;
  bool BootstrapRecorders = false;
  std::string ManagedParentID;
  bool BootstrapChild = false;
  std::string CollectorID;  // the stored record's name
  std::string CredentialProfileID;
  std::string ConfigID;
  int64_t ConfigVersion = 0;
  std::string InitialState;  // raw JSON of the saved state
};

// The settings of createDiscoveryClient: the address at the configuration's port
// (161 when unset), 10 s time-out, 2 retries, 60 OIDs per request, 25 repetitions per
// GETBULK, "udp" for IPv4 and IPv4-mapped addresses and "udp6" otherwise. "v2c" uses
// the community; "v3" uses USM with authPriv when a privacy protocol and pass phrase
// are set, else authNoPriv when an authentication protocol and pass phrase are set,
// else noAuthNoPriv. Any other version: "unsupported SNMP version: %s".
Result<client::Settings> DiscoverySettings(std::string_view address, const DiscoveryConfig& cfg);
// An unconnected session with DiscoverySettings.
Result<std::unique_ptr<client::Session>> createDiscoveryClient(std::string_view address, const DiscoveryConfig& cfg);

// ---- Row indexes. Every parser fails (false, every output empty or zero) unless the
// name begins with the column and ".".

// a.b.c.d (anything may follow, the parts need not be numbers): the area ID.
bool extractAreaFromOID(std::string_view name, std::string_view column, std::string& area);
// area(4).type.lsid(4).router(4), exactly 13 parts, the type not negative.
bool extractLsdbIndex(std::string_view name, std::string_view column, std::string& area, int& ls_type,
                      std::string& lsid, std::string& adv_router);
// address(4).addressless-index, exactly 5 parts, the index not negative.
bool extractNbrIndex(std::string_view name, std::string_view column, std::string& address, int& addressless);
bool extractIfIndex4(std::string_view name, std::string_view column, std::string& address, int& addressless);
// area-number[.anything]: the dotted area ID of a 32-bit number.
bool extractV3AreaFromOID(std::string_view name, std::string_view column, std::string& area);
// area.type.router.lsid: the dotted area ID and the 16-bit LS type.
bool extractV3AreaLsdbIndex(std::string_view name, std::string_view column, std::string& area, uint16_t& ls_type);
// ifIndex.instance.router: ifIndex and instance (signed), the dotted router ID.
bool extractV3NbrIndex(std::string_view name, std::string_view column, int& if_index, int& instance,
                       std::string& router_id);
// ifIndex.instance, both signed.
bool extractV3IfIndex(std::string_view name, std::string_view column, int& if_index, int& instance);
// ifIndex.instance.type.router.lsid: ifIndex (signed) and the LS type (32-bit).
bool extractV3LinkLsdbIndex(std::string_view name, std::string_view column, int& if_index, uint32_t& ls_type);

// ---- Value readings.

// Any integer kind (an unsigned 64-bit value bit for bit); 0 for anything else.
int64_t snmpInt(const client::Value& v);
// snmpInt == 1 (the SNMP truth value true).
bool snmpBool(const client::Value& v);
// The bytes of an octet string (or of a text); empty for every other kind.
std::string_view snmpBytes(const client::Value& v);
// 4 bytes: dotted quad; 16 bytes: IPv6 text (an IPv4-mapped address as its dotted
// quad); other lengths: the bytes as text; nothing: ""; other kinds: their default
// text (an integer's decimal digits, an OID's dotted text).
std::string ipFromSNMP(const client::Value& v);
// An integer's low 32 bits as a dotted quad; "" for anything else.
std::string snmpUint32ToIP(const client::Value& v);

// Exactly four decimal parts of 0..255, most significant first; 0 for anything else
// (and for "0.0.0.0").
uint32_t ipToUint32(std::string_view dotted);

// ---- SPF-run counters.

inline constexpr std::string_view kOSPFv2SPFRunsColumn = ".1.3.6.1.2.1.14.2.1.4";
inline constexpr std::string_view kOSPFv3SPFRunsColumn = ".1.3.6.1.2.1.191.1.2.1.3";

// Turns a row's name into its area ID.
using AreaExtractor = std::function<std::optional<std::string>(std::string_view name)>;
// The SPF-run column of the protocol ("ospfv3", else OSPFv2) and its row decoder.
std::pair<std::string, AreaExtractor> spfRunsOIDAndExtractor(std::string_view protocol);
// The single instance of one area's SPF-run counter: the column, "." and the dotted
// area ID for OSPFv2, or the decimal of ipToUint32 of the area for OSPFv3.
std::string spfRunsInstanceOID(std::string_view protocol, std::string_view area);

}  // namespace lantix::snmp
