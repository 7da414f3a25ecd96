// MPLS-TE-STD-MIB tunnel table: cell names, the per-instance row decoder and the merge
// of a tunnel's instances into one logical tunnel, plus the cell decoding rules the
// MPLS/VPN inventories share (small status integers, counts, texts cut to a length).
// Pure functions over varbinds: no I/O, so the fuzz targets link them alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/snmp/client/client.h"

namespace lantix::snmp {

// ---- cell decoding shared by the MPLS/VPN inventories ----

// A status, role, type or protocol cell: a plain INTEGER within -32768..32767, or an
// unsigned (not Counter64) value up to 32767; anything else is not decodable.
std::optional<int16_t> snmpSmallInt(const client::Varbind& v);
// A count or identifier: any integer value, signed or unsigned, 32 or 64 bits.
std::optional<int64_t> snmpCount(const client::Varbind& v);
// A text cell (octet string, not an IpAddress), cut to its first `limit` code points;
// bytes of a cut text that are no UTF-8 become U+FFFD. A text within the limit is
// returned octet for octet.
std::optional<std::string> snmpText(const client::Varbind& v, size_t limit);

// ---- the tunnel table ----

inline constexpr std::string_view kMplsTunnelConfigured = "1.3.6.1.2.1.10.166.3.1.1.0";
inline constexpr std::string_view kMplsTunnelActive = "1.3.6.1.2.1.10.166.3.1.2.0";
inline constexpr std::string_view kMplsTunnelEntry = "1.3.6.1.2.1.10.166.3.2.2.1";
// The columns a status walk reads, in walk order: role, admin status, oper status.
inline constexpr uint32_t kMplsStatusColumns[] = {10, 34, 35};

// "%d.%d.%d.%d" of the four bytes, most significant first.
std::string u32ToIPv4(uint32_t v);

struct mplsTunnelIndex {
  uint32_t TunnelIndex = 0;
  uint32_t Instance = 0;  // 0: the configured head row; signalled LSPs above 0
  std::string Ingress;    // LSR IDs as dotted quads
  std::string Egress;
};

// A well-formed cell name of the tunnel table: its column and index.
struct mplsTunnelCell {
  uint32_t Column = 0;
  mplsTunnelIndex Index;
};
// The entry OID (a leading dot allowed), then exactly five decimal components within
// 32 bits: column, tunnel index, instance, ingress and egress LSR ID.
std::optional<mplsTunnelCell> parseMplsTunnelOID(std::string_view name);

struct mplsInstanceRow {
  mplsTunnelIndex idx;
  std::string name;
  int16_t role = 0, sig = 0, admin = 0, oper = 0;
  bool hasName = false, hasRole = false, hasSig = false, hasAdmin = false, hasOper = false;
};

// The rows of one walk, one per instance index. Ordered by tunnel, ingress, egress and
// then instance, so the instances of one tunnel sit side by side.
struct mplsRowKey {
  uint32_t tunnel = 0, ingress = 0, egress = 0, instance = 0;
  auto operator<=>(const mplsRowKey&) const = default;
};
using mplsTunnelRows = std::map<mplsRowKey, mplsInstanceRow>;

// The row decoder: a cell of the tunnel table creates its instance's row and fills the
// field of its column (name 5, role 10, signalling protocol 12, admin 34, oper 35);
// other names are ignored. Never fails.
void addMplsTunnelCell(mplsTunnelRows& rows, const client::Varbind& v);

struct mplsMerged {
  uint32_t TunnelIndex = 0;
  uint32_t Instance = 0;  // the active instance
  std::string Ingress, Egress;
  std::string Name;
  int16_t Role = 0;
  int16_t Sig = 0;
  int16_t Admin = 0, Oper = 0;
};

// One logical tunnel per tunnel index, ingress and egress: the active instance is the
// up one, else any with an oper status, the higher instance winning a tie; a tunnel
// without an active instance with an admin status, or without a role, is skipped.
// Returns the merged tunnels and how many were skipped.
std::pair<std::vector<mplsMerged>, int> mergeMplsRows(const mplsTunnelRows& rows);

}  // namespace lantix::snmp
