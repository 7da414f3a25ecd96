// Layer-2 neighbours and link aggregation read from one device: the LLDP-MIB (local
// ports, remote systems, remote management addresses), the Cisco CDP cache and the
// interface stack table. Identifiers come out normalised, so one remote chassis, port or
// system name reads the same whichever protocol reported it and however the agent
// encoded it; CDP records of a port that LLDP also reports are merged into the LLDP one.
//
// The walks never fail outward: a timed-out or refused walk keeps the rows it already
// delivered, rows whose index does not parse are skipped, and every call returns a
// (possibly empty) result. Nothing here stores, publishes or logs, except
// collectLocalChassisID, which writes the device's own chassis ID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/store/l2.h"
#include "internal/store/snmp.h"

namespace lantix::snmp {

// Capability values (LLDP system-capability bits, CDP bits mapped onto them); a record
// carries their sum.
inline constexpr int64_t kCapOther = 1;
inline constexpr int64_t kCapRepeater = 2;
inline constexpr int64_t kCapBridge = 4;
inline constexpr int64_t kCapWLANAccessPoint = 8;
inline constexpr int64_t kCapRouter = 16;
inline constexpr int64_t kCapTelephone = 32;
inline constexpr int64_t kCapDOCSIS = 64;
inline constexpr int64_t kCapStationOnly = 128;

// ifIndex to ifName (or ifDescr) text.
using IfNameMap = std::map<int64_t, std::string>;

// One neighbour seen on one local port.
struct L2NeighborResult {
  int64_t LocalIfIndex = 0;     // 0 when none was found
  std::string LocalPortName;    // abbreviated; never empty
  std::string RemoteChassisID;  // normalised; never empty for LLDP records
  std::string RemotePortID;     // normalised
  std::string RemotePortDescr;  // abbreviated (LLDP only)
  std::string RemoteSysName;    // after sanitizeSysName
  std::string RemoteMgmtIP;     // dotted IPv4 or empty
  int64_t RemoteCapabilities = 0;
  std::string RemotePlatform;   // CDP only
  std::string SoftwareVersion;  // LLDP system description or CDP version text
  int64_t NativeVLAN = 0;       // CDP only
  std::string Protocol;         // "lldp", "cdp" or "lldp+cdp"
  std::string LagIfName;        // set by the enrichment, empty here
  bool operator==(const L2NeighborResult&) const = default;
};

// ---- the walks ----

// Member ifIndex to the abbreviated name of its aggregate (a stack parent whose ifName
// begins, in lower case, with "port-channel", "po", "ae", "bond" or "lag"). A device
// without ifStackTable gives an empty map. Interface discovery keeps the result for
// the next layer-2 run; traffic and interface passes may use it the same way.
std::map<int64_t, std::string> WalkIfStack(const Context& ctx, client::SNMPClient& c, const IfNameMap& if_names);

// The LLDP neighbours. `if_descrs` may be null. An agent whose local port table is empty
// gives none, whatever its remote table holds.
std::vector<L2NeighborResult> WalkLLDP(const Context& ctx, client::SNMPClient& c, const IfNameMap& if_names,
                                       const IfNameMap* if_descrs = nullptr);

// The CDP cache neighbours. `if_names` may be null.
std::vector<L2NeighborResult> WalkCDP(const Context& ctx, client::SNMPClient& c, const IfNameMap* if_names = nullptr);

// The LLDP list, records enriched in place from the CDP record of their local port,
// followed by the CDP records that merged into none.
std::vector<L2NeighborResult> mergeCDPIntoLLDP(std::vector<L2NeighborResult> lldp,
                                               const std::vector<L2NeighborResult>& cdp);

// Reads the device's own LLDP chassis ID (lldpLocChassisIdSubtype.0 and
// lldpLocChassisId.0 in one GET) and stores it on the target's device. Returns quietly
// on a failed GET, an exception value or an empty ID; a failed store write is logged at
// debug level. Another device already holding the ID leaves this one unchanged.
void collectLocalChassisID(const Context& ctx, client::SNMPClient& c, store::L2Store& st,
                           const store::SNMPTarget& target, const logging::Logger& log);

// ---- normalisers ----

// Subtype 4 (MAC): colon MAC for six octets, else hex. Subtype 5 (network address):
// dotted IPv4 for five octets starting with 1, else hex. Other: trimmed text, hex when
// that leaves nothing. Empty octets give empty text.
std::string normalizeLLDPChassisID(int64_t subtype, std::string_view octets);
// Subtype 3 (MAC) and 4 (network address) as the chassis forms; other subtypes the
// trimmed text when it is printable ASCII, else hex of all octets.
std::string normalizeLLDPPortID(int64_t subtype, std::string_view octets);
// The first octet of an LLDP capability bit string with its bit order reversed.
int64_t lldpBitsToPositionCaps(std::string_view octets);
// Four octets, or five and more starting with 1, as dotted IPv4; else empty.
std::string parseCDPAddress(std::string_view octets);
// A MAC address in any of the usual spellings as colon MAC; anything else trimmed.
std::string normalizeCDPDeviceID(std::string_view id);
// "SERIAL (name)" and "name(SERIAL)" as the name; other text trimmed.
std::string sanitizeSysName(std::string_view name);
// A port ID such as "Gi0/1.100": letters, then a last "." followed only by digits.
bool remotePortIsSubIf(std::string_view port_id);
bool preferAsCDPTarget(const L2NeighborResult& candidate, const L2NeighborResult& current);
// CDP capability bits as capability values.
int64_t cdpCapsToPositionCaps(int64_t bits);

// ---- index parsers (row OIDs carry a leading dot; bad rows give nullopt) ----

struct LLDPRemIndex {
  int64_t portNum = 0;
  int64_t remIndex = 0;
};
struct LLDPManAddrIndex {
  int64_t portNum = 0;
  int64_t remIndex = 0;
  int64_t subtype = 0;
  std::vector<uint8_t> address;
};
struct CDPIndex {
  int64_t ifIndex = 0;
  int64_t deviceIndex = 0;
};
std::optional<int64_t> extractLastOIDComponent(std::string_view name, std::string_view column);
std::optional<LLDPRemIndex> extractLLDPRemIndex(std::string_view name, std::string_view column);
std::optional<LLDPManAddrIndex> extractLLDPManAddrIndex(std::string_view name, std::string_view table);
std::optional<CDPIndex> extractCDPIndex(std::string_view name, std::string_view column);
// (higher, lower) of an ifStackTable row, both above 0.
std::optional<std::pair<int64_t, int64_t>> extractIfStackIndex(std::string_view name, std::string_view column);

// Local port number to ifIndex, completed from port IDs and descriptions looked up by
// name in `if_names` then `if_descrs`, then from port numbers that are ifIndexes.
void resolveLLDPLocalPortIfIndexes(std::map<int64_t, int64_t>& port_to_if, const std::map<int64_t, std::string>& port_ids,
                                   const std::map<int64_t, std::string>& port_descs, const IfNameMap& if_names,
                                   const IfNameMap* if_descrs);

// Decoding of walked rows without a client, for the walks above, the fuzz target and
// the benchmarks: feed every row of one walk family, then take the records.
class LLDPDecoder {
 public:
  // A signed or unsigned integer value of any width; nothing for other types.
  static std::optional<int64_t> Integer(const client::Value& v);
  void LocalPortDesc(const client::Varbind& vb);
  void LocalPortIDSubtype(const client::Varbind& vb);
  void LocalPortID(const client::Varbind& vb);
  bool HasLocalPorts() const;
  // `column` is the remote-table column number (4 to 12).
  void Remote(int column, const client::Varbind& vb);
  bool HasRemotes() const { return !rem_.empty(); }
  void ManAddr(const client::Varbind& vb);
  std::vector<L2NeighborResult> Finish(const IfNameMap& if_names, const IfNameMap* if_descrs);

 private:
  struct remEntry {
    int64_t chassisSubtype = 0;
    std::string chassisRaw;
    int64_t portSubtype = 0;
    std::string portRaw;
    std::string portDesc, sysName, sysDesc;
    int64_t capBits = 0;
  };
  std::map<int64_t, int64_t> portToIf_;
  std::map<int64_t, std::string> portDescs_;
  std::map<int64_t, int64_t> portIDSubtypes_;
  std::map<int64_t, std::string> portIDRaw_;
  std::map<std::pair<int64_t, int64_t>, remEntry> rem_;
  std::map<std::pair<int64_t, int64_t>, std::string> addr_;
};

class CDPDecoder {
 public:
  // `column` is the cache column number (4 to 11).
  void Row(int column, const client::Varbind& vb);
  bool Empty() const { return entries_.empty(); }
  std::vector<L2NeighborResult> Finish(const IfNameMap* if_names) const;

 private:
  struct cdpEntry {
    std::string address, deviceID, devicePort, platform, version;
    int64_t capabilities = 0;
    int64_t nativeVLAN = 0;
  };
  std::map<std::pair<int64_t, int64_t>, cdpEntry> entries_;
};

}  // namespace lantix::snmp
