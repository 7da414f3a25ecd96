/*
 * Turns the IPv6 rows of the forwarding table into next hops per prefix and matches topology
 * routes against them. walkEigrpIPv6RIB joins four columns by index and fails as a whole on an
 * inconsistent answer. bindEigrpIPv6RIB then derives the neighbour and device lookups of the
 * record, and attachEigrpIPv6RIB reads these together with the routes to fill in one route.
 * Binding has to come before attaching: with empty lookups a successor found in the RIB looks
 * ambiguous and its evidence stays unavailable.
 */
#include "internal/snmp/eigrp_ipv6rib.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cctype>
#include <set>

#include "internal/snmp/bulkwalk.h"

namespace lantix::snmp {

namespace {


std::optional<std::array<uint8_t, 16>> ParseAddr6(const std::string& s) {
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

bool IsIPv4Text(const std::string& s) {
  uint8_t b[4];
  return inet_pton(AF_INET, s.c_str(), b) == 1;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

Result<std::map<std::string, std::vector<eigrpIPv6Via>>> walkEigrpIPv6RIB(const Context& ctx,
                                                                          client::SNMPClient& c) {
  struct Row {
    int64_t values[4] = {0, 0, 0, 0};
  };
  std::map<std::string, Row> rows;
  // The position here is the slot in Row::values: interface, route type, protocol, row status.
  // Column 7 must stay first, because only the pass with vi == 0 creates rows and the later
  // columns have to find theirs.
  static constexpr int kColumns[4] = {7, 8, 9, 17};
  for (int vi = 0; vi < 4; ++vi) {
    const int col = kColumns[vi];
    // The final 2 is the destination address type, the first index component, so IPv4 rows are not
    // walked. It is put back in front of the key below.
    const std::string walked = fmt::format("{}.{}.2", kInetCidrRouteEntry, col);
    const std::string prefix = walked + ".";
    std::set<std::string> seen;
    size_t bindings = 0;
    std::optional<Error> failed;
    Status st = resumableWalkErr(ctx, c, walked, [&](const client::Varbind& vb) -> Status {
      std::string name = vb.Name;
      if (!name.starts_with('.')) name.insert(name.begin(), '.');
      auto stop = [&](std::string text) {
        failed = Error(Code::kInvalid, std::move(text));
        return Fail(*failed);
      };
      if (!name.starts_with(prefix) || name.size() == prefix.size() || vb.Type != client::ber::kInteger)
        return stop(fmt::format("invalid IPv6 RIB column {} response", col));
      ++bindings;
      std::string key = "2." + name.substr(prefix.size());
      // With 20000 keys in seen the next one is refused, so a column may hold exactly that many.
      if (key.size() > kIPv6RIBMaxIndex || seen.contains(key) || seen.size() >= kIPv6RIBMaxRows)
        return stop(fmt::format("duplicate or capped IPv6 RIB column {}", col));
      seen.insert(key);
      if (vi == 0) rows.emplace(key, Row{});
      int64_t v = 0;
      if (const int64_t* i = std::get_if<int64_t>(&vb.Val)) {
        v = *i;
      } else if (const uint64_t* u = std::get_if<uint64_t>(&vb.Val)) {
        // A value above 2147483647 becomes -1 so that the range check below rejects it; a plain
        // cast of a huge one could wrap.
        v = *u > 0x7fffffffULL ? -1 : static_cast<int64_t>(*u);
      } else {
        return stop(fmt::format("non-integer IPv6 RIB column {} value", col));
      }
      auto it = rows.find(key);
      if (it == rows.end() || v < 0 || v > 2147483647)
        return stop(fmt::format("invalid IPv6 RIB column {} value or identity", col));
      it->second.values[vi] = v;
      return Ok();
    });
    if (failed) return Fail(*failed);
    if (!st) return Fail(st.error());
    // Each key in seen was also found in rows, so equal sizes prove that this column covers
    // exactly the rows of column 7.
    if (bindings == 0 || seen.size() != rows.size())
      return Fail(Code::kInvalid, fmt::format("empty or incomplete IPv6 RIB column {}", col));
  }
  std::map<std::string, std::vector<eigrpIPv6Via>> out;
  for (const auto& [key, row] : rows) {
    const int64_t type = row.values[1], proto = row.values[2], status = row.values[3];
    // This pass covers the whole table before members are selected, so a bad enum on a static
    // route fails the walk too.
    if (type < 1 || type > 5 || proto == 0 || status < 1 || status > 6)
      return Fail(Code::kInvalid, "invalid IPv6 RIB enums");
  }
  for (const auto& [key, row] : rows) {
    const int64_t ifx = row.values[0], type = row.values[1], proto = row.values[2], status = row.values[3];
    // Remote type, EIGRP protocol and active status; the index and next-hop checks below apply to
    // these rows only.
    if (type != 4 || proto != 16 || status != 1) continue;
    auto idx = parseIPv6RIBIndex(key);
    if (!idx) return Fail(idx.error());
    const auto& a = idx->nextHop.address;
    const bool unspecified = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
    if (ifx == 0 || !idx->nextHop.valid || unspecified || a[0] == 0xff)
      return Fail(Code::kInvalid, "IPv6 EIGRP RIB member has no usable next hop/interface");
    eigrpIPv6Via via = idx->nextHop;
    via.ifIndex = ifx;
    auto& list = out[idx->prefix];
    if (std::find(list.begin(), list.end(), via) == list.end()) list.push_back(via);
  }
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

void bindEigrpIPv6RIB(eigrpIPv6RIB* rib, const std::vector<eigrpPeerRow>& peers,
                      const std::map<int64_t, std::string>* remote_by_if) {
  if (!rib) return;
  rib->viaDevice.clear();
  rib->peerVia.clear();
  for (const auto& p : peers) {
    if (p.addrType != 2 || p.vpnID != rib->vpnID || p.asNumber != rib->asNumber || p.ifIndex <= 0) continue;
    if (IsIPv4Text(p.peerAddr)) continue;
    auto addr = ParseAddr6(p.peerAddr);
    if (!addr) continue;
    eigrpIPv6Via via{.valid = true, .address = *addr, .ifIndex = p.ifIndex};
    std::string dev;
    if (remote_by_if)
      if (auto it = remote_by_if->find(p.ifIndex); it != remote_by_if->end()) dev = it->second;
    rib->viaDevice[via] = dev;
    auto [it, fresh] = rib->peerVia.emplace(*addr, via);
    // Neighbour fe80::1 on interfaces 3 and 4 leaves the zero via here, while viaDevice keeps
    // both. A third interface differs from the zero via too, so the entry stays ambiguous.
    if (!fresh && it->second != via) it->second = eigrpIPv6Via{};
  }
}

void attachEigrpIPv6RIB(const eigrpIPv6RIB* rib, store::EigrpRoute& r, uint64_t vpn_id, uint64_t as_number) {
  if (r.AddressFamily != "ipv6" || r.NextHop.empty() || r.NextHop == "::" || r.NextHop == "0.0.0.0" ||
      Lower(r.RouteOrigin) == "connected")
    return;
  // The early returns below leave this value in place; only the last line raises it.
  r.RIBEvidence = std::string(store::kRIBEvidenceUnavailable);
  if (!rib || rib->routes.empty() || vpn_id != rib->vpnID || as_number != rib->asNumber || r.VRFName != "default")
    return;
  auto hop = ParseAddr6(r.NextHop);
  if (!hop && !IsIPv4Text(r.NextHop)) return;
  eigrpIPv6Via current;
  if (hop)
    if (auto it = rib->peerVia.find(*hop); it != rib->peerVia.end()) current = it->second;
  auto device_of = [&](const eigrpIPv6Via& v) -> std::string {
    auto it = rib->viaDevice.find(v);
    return it == rib->viaDevice.end() ? std::string() : it->second;
  };
  const std::string cur_dev = device_of(current);
  r.NextHopDeviceID = cur_dev.empty() ? std::nullopt : std::optional<std::string>(cur_dev);
  std::vector<store::EigrpAltNextHop> alts;
  bool installed = false;
  // A prefix missing from the RIB still ends as complete, with an empty list and installed false.
  if (auto it = rib->routes.find(r.DestPrefix); it != rib->routes.end())
    for (const auto& via : it->second) {
      if (hop && via.address == *hop && !current.valid) return;  // installed, but on which interface?
      store::EigrpAltNextHop alt{via.Text(), device_of(via)};
      // Alternatives are built from address text and device without the interface, so one address
      // on two interfaces towards the same device is listed once.
      if (std::find(alts.begin(), alts.end(), alt) == alts.end()) alts.push_back(std::move(alt));
      if (via == current) installed = true;
    }
  r.AltNextHops = std::move(alts);
  r.Installed = installed;
  r.RIBEvidence = std::string(store::kRIBEvidenceComplete);
}

}  // namespace lantix::snmp
