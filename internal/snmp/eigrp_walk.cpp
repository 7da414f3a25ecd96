/*
 * Reads EIGRP tables and the IPv4 forwarding table one column at a time and joins the cells into
 * rows. eigrpColumnWalker does the walking and hands each cell to a callback with the index part
 * of its name; the other functions parse that index and collect cells in maps or, for the
 * topology, in a decoder. Cells with an unusable index are mostly skipped, but a failed column
 * walk returns its error and drops what earlier columns gathered.
 */
#include <fmt/format.h>

#include <algorithm>

#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/eigrp_walk.h"

namespace lantix::snmp {

using namespace eigrp_detail;

// The index passed to visit is a view into the binding's name, so a callback that keeps it must
// copy it. Names outside the column are skipped without ending the walk.
Status eigrpColumnWalker(const Context& ctx, client::SNMPClient& c, std::string_view column,
                         const std::function<void(std::string_view, const client::Varbind&)>& visit) {
  std::string prefix(column.substr(column.starts_with('.') ? 1 : 0));
  // The closing dot keeps column 1 from matching column 10: "4.1." is no prefix of "4.10.5".
  prefix += '.';
  return resumableWalkErr(ctx, c, std::string(column), [&](const client::Varbind& vb) -> Status {
    std::string_view name = vb.Name;
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.size() > prefix.size() && name.starts_with(prefix)) visit(name.substr(prefix.size()), vb);
    return Ok();
  });
}

Result<std::map<uint64_t, std::string>> walkEigrpVpnNames(const Context& ctx, client::SNMPClient& c) {
  std::map<uint64_t, std::string> out;
  Status st = eigrpColumnWalker(ctx, c, kEigrpVpnName, [&](std::string_view index, const client::Varbind& vb) {
    uint64_t id = 0;
    if (ParseU64(index, id)) out[id] = TextValue(vb.Val);
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<eigrpPeerRow>> walkEigrpPeers(const Context& ctx, client::SNMPClient& c) {
  std::map<std::string, eigrpPeerRow, std::less<>> rows;
  std::vector<uint64_t> parts;
  // Ascending order matters: column 2 stores the address type that column 3 needs to decode the
  // peer address.
  for (int col = 2; col <= 8; ++col) {
    std::string column = fmt::format("{}.{}", kEigrpPeerTable, col);
    Status st = eigrpColumnWalker(ctx, c, column, [&](std::string_view index, const client::Varbind& vb) {
      auto it = rows.find(index);
      // A row is created by whichever column mentions it first, so a peer that lacks a column
      // keeps the default there. Index 0.100.5 gives VPN 0, AS 100 and handle 5.
      if (it == rows.end()) {
        if (!eigrpIndexParts(index, 3, parts)) return;
        eigrpPeerRow r;
        r.vpnID = parts[0];
        r.asNumber = parts[1];
        r.handle = parts[2];
        it = rows.emplace(std::string(index), r).first;
      }
      eigrpPeerRow& r = it->second;
      switch (col) {
        case 2: r.addrType = IntValue(vb.Val); break;
        case 3:
          r.peerAddr = parseEigrpPeerAddr(r.addrType, vb.Val);
          r.hasAddr = !r.peerAddr.empty();
          break;
        case 4: r.ifIndex = IntValue(vb.Val); break;
        case 5: r.holdTime = IntValue(vb.Val); break;
        case 6: r.upTime = TextValue(vb.Val); break;
        case 7: r.srtt = IntValue(vb.Val); break;
        case 8: r.rto = IntValue(vb.Val); break;
      }
    });
    if (!st) return Fail(st.error());
  }
  std::vector<eigrpPeerRow> out;
  out.reserve(rows.size());
  // The map orders indices as text, so handle 10 comes out before handle 2 of the same process.
  for (auto& [_, r] : rows) out.push_back(std::move(r));
  return out;
}

Result<std::map<int64_t, store::EigrpInterfaceState>> walkEigrpInterfaces(const Context& ctx,
                                                                          client::SNMPClient& c) {
  struct Agg {
    int64_t hello = 0, peerCount = 0, meanSrtt = 0;
  };
  std::map<int64_t, Agg> agg;
  std::vector<uint64_t> parts;
  for (int col : {3, 6, 11}) {
    std::string column = fmt::format("{}.{}", kEigrpInterfaceTable, col);
    Status st = eigrpColumnWalker(ctx, c, column, [&](std::string_view index, const client::Varbind& vb) {
      if (!eigrpIndexParts(index, 3, parts) || parts[2] > INT32_MAX) return;
      // Only the interface number is kept from the index, so several VPNs or processes on one
      // interface share an entry. Each field takes its own maximum: peer counts 2 and 3 give 3,
      // not 5. Starting from zero, a negative reading never shows.
      Agg& a = agg[static_cast<int64_t>(parts[2])];
      int64_t v = IntValue(vb.Val);
      int64_t& field = col == 3 ? a.peerCount : col == 6 ? a.meanSrtt : a.hello;
      field = std::max(field, v);
    });
    if (!st) return Fail(st.error());
  }
  std::map<int64_t, store::EigrpInterfaceState> out;
  auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  for (auto& [ifx, a] : agg) out[ifx] = {clamp(a.hello), clamp(a.peerCount), clamp(a.meanSrtt)};
  return out;
}

Result<EigrpRouteWalk> walkEigrpRoutes(const Context& ctx, client::SNMPClient& c) {
  // One decoder receives the cells of all topology columns, and Finish runs only once every column
  // has been walked.
  EigrpTopoDecoder dec;
  for (int col : kTopoColumns) {
    std::string column = fmt::format("{}.{}", kEigrpTopoTable, col);
    Status st = eigrpColumnWalker(ctx, c, column,
                                  [&](std::string_view index, const client::Varbind& vb) { dec.Add(col, index, vb); });
    if (!st) return Fail(st.error());
  }
  return dec.Finish();
}

Result<std::map<std::string, std::vector<std::string>>> walkIPCidrRouteNextHops(const Context& ctx,
                                                                                client::SNMPClient& c) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<uint64_t> parts;
  Status st = eigrpColumnWalker(ctx, c, kIPCidrRouteNextHop, [&](std::string_view index, const client::Varbind& vb) {
    // The 13 components are destination (4), mask (4), type of service (1) and next hop (4). Only
    // the first eight are range-checked below, because only they form the key.
    if (!eigrpIndexParts(index, 13, parts)) return;
    for (int i = 0; i < 8; ++i)
      if (parts[i] > 255) return;
    const std::string* s = std::get_if<std::string>(&vb.Val);
    if (!s || s->empty()) return;
    std::string hop = vb.Type == client::ber::kIpAddress ? eigrpAddrText(*s) : CanonicalAddressText(*s);
    if (hop.empty() || hop == "0.0.0.0") return;
    uint32_t mask = 0;
    for (int i = 4; i < 8; ++i) mask = (mask << 8) | static_cast<uint32_t>(parts[i]);
    uint32_t inv = ~mask;
    if ((inv & (inv + 1)) != 0) return;  // ones, then only zeros
    int len = __builtin_popcount(mask);
    std::string key = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) +
                      "." + std::to_string(parts[3]) + "/" + std::to_string(len);
    auto& hops = out[key];
    // Equal-cost routes add several hops to one prefix in walk order, and a hop repeated under
    // another type of service is kept once.
    if (std::find(hops.begin(), hops.end(), hop) == hops.end()) hops.push_back(std::move(hop));
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace lantix::snmp
