// Walkers of the CISCO-EIGRP-MIB tables (VPN names, peers, interfaces, topology) and of
// the IPv4 next hops of ipCidrRouteTable. They read one column per bulk walk, keep
// nothing between calls, never log and never write anywhere: the EIGRP pass of a poll
// turns their rows into stored state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snmp/client/client.h"
#include "internal/store/eigrp.h"

namespace lantix::snmp {

inline constexpr std::string_view kEigrpVpnName = ".1.3.6.1.4.1.9.9.449.1.1.1.1.2";
inline constexpr std::string_view kEigrpPeerTable = ".1.3.6.1.4.1.9.9.449.1.4.1.1";
inline constexpr std::string_view kEigrpInterfaceTable = ".1.3.6.1.4.1.9.9.449.1.5.1.1";
inline constexpr std::string_view kEigrpTopoTable = ".1.3.6.1.4.1.9.9.449.1.3.1.1";
inline constexpr std::string_view kIPCidrRouteNextHop = ".1.3.6.1.2.1.4.24.4.1.4";

struct eigrpPeerRow {
  uint64_t vpnID = 0;
  uint64_t asNumber = 0;
  uint64_t handle = 0;
  int64_t addrType = 0;  // 1 IPv4, 2 IPv6
  std::string peerAddr;  // canonical text, "" when it does not decode
  int64_t ifIndex = 0;
  int64_t holdTime = 0;
  std::string upTime;
  int64_t srtt = 0;
  int64_t rto = 0;
  bool hasAddr = false;
};

struct eigrpRouteRow {
  uint64_t vpnID = 0;
  uint64_t asNumber = 0;
  std::string af;          // "ipv4" or "ipv6"
  std::string destPrefix;  // address "/" length, not masked
  bool active = false;
  bool sia = false;
  int64_t successors = 0;
  int64_t fdistance = 0;
  int64_t cdistance = 0;
  int64_t rdistance = 0;
  bool hasCDistance = false;
  bool hasRDistance = false;
  std::string routeOrigin;
  int64_t nextHopType = 0;
  std::string nextHop;
  std::string nextHopInterface;
  bool valid = false;
};

// Visits every binding under `column` with its row index ("0.100.7").
Status eigrpColumnWalker(const Context& ctx, client::SNMPClient& c, std::string_view column,
                         const std::function<void(std::string_view index, const client::Varbind&)>& visit);

// Exactly n dot-separated decimal unsigned 64-bit numbers.
bool eigrpIndexParts(std::string_view index, size_t n, std::vector<uint64_t>& out);

// An address column as canonical text: printable address text, or 4 raw bytes for type
// 1, 16 for type 2; "" otherwise.
std::string parseEigrpPeerAddr(int64_t addr_type, const client::Value& v);

struct eigrpTopoIndex {
  uint64_t vpnID = 0;
  uint64_t asNumber = 0;
  std::string af;
  std::string destPrefix;
};
std::optional<eigrpTopoIndex> parseEigrpTopoIndex(std::string_view index);

// The binding's integer and whether it is a Gauge32 delivered as a number in 0..2^32-1.
std::pair<int64_t, bool> eigrpHistoryGauge32(const client::Varbind& vb);

// Canonical text of 4 or 16 address bytes (IPv4-mapped IPv6 as dotted); "" otherwise.
std::string eigrpAddrText(std::string_view bytes);

Result<std::map<uint64_t, std::string>> walkEigrpVpnNames(const Context& ctx, client::SNMPClient& c);
Result<std::vector<eigrpPeerRow>> walkEigrpPeers(const Context& ctx, client::SNMPClient& c);
Result<std::map<int64_t, store::EigrpInterfaceState>> walkEigrpInterfaces(const Context& ctx,
                                                                          client::SNMPClient& c);

struct EigrpRouteWalk {
  std::vector<eigrpRouteRow> rows;
  bool complete = false;
};
Result<EigrpRouteWalk> walkEigrpRoutes(const Context& ctx, client::SNMPClient& c);

// IPv4 prefix ("10.0.0.0/8") → distinct next hops in walk order; "0.0.0.0" skipped.
Result<std::map<std::string, std::vector<std::string>>> walkIPCidrRouteNextHops(const Context& ctx,
                                                                                client::SNMPClient& c);

// The topology decode and verdict over bindings already read, in column order; the
// walker is this over ten column walks (kept apart so recorded streams can be replayed).
class EigrpTopoDecoder {
 public:
  // `col` is the column number within cEigrpTopoEntry (5..16).
  void Add(int col, std::string_view index, const client::Varbind& vb);
  EigrpRouteWalk Finish();

 private:
  struct Entry {
    eigrpRouteRow row;
    uint32_t columns = 0;  // bit per column number that delivered this row
  };
  std::unordered_map<std::string, Entry> rows_;
  bool index_bad_ = false;
  bool value_bad_ = false;
};

// Value and index readers shared by the decoders and the walkers.
namespace eigrp_detail {
bool ParseU64(std::string_view s, uint64_t& out);
int64_t IntValue(const client::Value& v);
std::string TextValue(const client::Value& v);
std::string CanonicalAddressText(std::string_view s);
inline constexpr int kTopoColumns[] = {5, 6, 7, 8, 15, 16, 9, 12, 13, 14};
}  // namespace eigrp_detail

}  // namespace lantix::snmp
