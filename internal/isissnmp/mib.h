// The IS-IS MIB vocabulary every IS-IS walk shares: the OIDs and column numbers of
// the two MIB flavours (the standard tree and the Cisco enterprise copy, same layout
// under another root), the probe that finds the flavour a device answers, the strict
// decoders of row indexes, and the text forms of system IDs, area addresses, levels,
// circuit types and adjacency states.
//
// The index decoders never fail loudly: a row whose index does not decode is skipped
// by whoever walked it. Nothing here keeps state or writes to a device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"

namespace lantix::isissnmp {

inline constexpr std::string_view kStdISISBase = ".1.3.6.1.2.1.138";
inline constexpr std::string_view kCiscoISISBase = ".1.3.6.1.4.1.9.10.118";

// The OIDs of one MIB flavour, dotted with a leading dot.
struct isisOIDSet {
  std::string Base;
  bool IsCisco = false;
  std::string SysID;
  std::string SysType;
  std::string SysAdminState;
  std::string ManAreaAddr;
  std::string CircTable;
  std::string CircLevelTable;
  std::string SysLevelTable;
  std::string ISAdjTable;
  std::string ISAdjIPAddr;
  std::string ISAdjAreaAddr;
  std::string RouterTable;
  std::string SysCounter;
  std::string LSPSummary;
  std::string LSPTLV;
  int ColAdjState = 2;
  int ColAdjNeighSysID = 6;
  int ColAdjNeighType = 5;
  int ColAdjUsage = 8;
  int ColAdjHoldTimer = 9;
  int ColCircIfIndex = 2;
  int ColCircType = 5;
  int ColCircLevelType = 7;
  int ColCircPassive = 8;
  int ColCircAdmin = 3;
};

isisOIDSet stdISISOIDs();
isisOIDSet ciscoISISOIDs();
// The Cisco set for exactly kCiscoISISBase, the standard set for anything else.
isisOIDSet oisForBase(std::string_view base);
// A table's column: the table, ".1." and the column number.
std::string isisColumnOID(std::string_view table, int column);
// The SPF-run counter column of the system counter table (column 12).
std::string isisSpfRunsOID(const isisOIDSet& ois);
// The column scoped to one level ("column.level" for 1 and 2, the bare column else).
std::string scopedISISColumnOID(std::string_view column, int level);

// ---- The probe.

inline constexpr std::string_view kISISProbeNoResponseText =
    "ISIS-MIB probe got no SNMP response (timeout, unreachable, or wrong community)";
inline constexpr std::string_view kISISMIBUnsupportedText =
    "device answered SNMP but does not implement the ISIS-MIB (tried standard .138 and Cisco .9.10.118)";
// The two probe errors, told apart by these tests whether or not they were wrapped.
bool IsISISProbeNoResponse(const Error& e);
bool IsISISMIBUnsupported(const Error& e);

struct PrefixProbe {
  bool answered = false;
  bool present = false;
  std::optional<Error> err;
};
PrefixProbe probeOnePrefix(const Context& ctx, snmp::client::SNMPClient& c, const std::string& oid);
// The base OID of the flavour the device answers. A concrete session probes with a
// 3 s time-out and one retry, and gets its own settings back on every path.
Result<std::string> probeISISMIB(const Context& ctx, snmp::client::SNMPClient& c, const logging::Logger& log);

// ---- Index decoding. Each decoder requires the row to continue the column with ".";
// on any failure it returns false and leaves its outputs zero or empty.

Result<int> atoiOIDArc(std::string_view arc);
bool extractIsisCircIndex(std::string_view row, std::string_view column, int& circ);
bool extractIsisCircLevelIndex(std::string_view row, std::string_view column, int& circ, int& level);
bool extractIsisAdjIndex(std::string_view row, std::string_view column, int& circ, int& adj);
bool extractIsisAdjIPIndex(std::string_view row, std::string_view column, int& circ, int& adj, int& third);
// Six system-ID bytes and the level. frr puts the length of the system ID (6) in
// front; that arc is accepted when exactly eight arcs follow the column.
bool extractIsisRouterIndex(std::string_view row, std::string_view column, std::string& sysid, int& level);
bool extractIsisSysCounterLevel(std::string_view row, std::string_view column, int& level);

struct LSPIndex {
  int Level = 0;
  std::array<uint8_t, 6> SystemID{};
  uint8_t Pseudonode = 0;
  uint8_t Fragment = 0;
  int TLVIndex = 0;  // TLV rows only
};
bool extractLSPSummaryIndex(std::string_view row, std::string_view column, LSPIndex& out);
bool extractLSPTLVIndex(std::string_view row, std::string_view column, LSPIndex& out);
bool extractIsisManAreaAddr(std::string_view row, std::string_view column, std::string& bytes);

// ---- Text forms.

std::string FormatSystemID(std::string_view bytes);
std::string formatSystemIDFromOIDParts(std::span<const std::string_view> parts);
Result<std::string> ParseSystemID(std::string_view text);
std::string FormatAreaAddress(std::string_view bytes);
std::string isisAdjStateName(int64_t state);
std::string isisLevelName(int64_t level);
std::string isisLevelShortName(int64_t level);
std::string isisCircTypeName(int64_t type);
struct ISISDeviceFlags {
  std::string Flags;
  bool L1L2 = false;
};
ISISDeviceFlags isisDeviceFlags(int64_t is_type);

}  // namespace lantix::isissnmp
