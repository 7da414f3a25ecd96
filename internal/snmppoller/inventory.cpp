/*
 * Polls a device over SNMP for interface addresses, BGP peers, L3VPN VRFs and pseudowires, and
 * writes what it finds to the store. The free walk functions turn table cells into maps keyed by
 * row index; the Inventory methods check their preconditions, build store records from those maps
 * and persist them. Where stale rows are swept, the order is fixed: read the database time, walk,
 * upsert, then remove what was not refreshed. VRF and pseudowire changes are also published as
 * diff events. targetState carries probe results and row counts from one poll to the next, and a
 * decorator at the end hooks the polls into an existing set of passes.
 */
#include "internal/snmppoller/inventory.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/snmp/mpls_te.h"

#include <chrono>

namespace lantix::snmppoller {

namespace {

using snmp::client::Varbind;

// The roots in this group carry a leading dot and go to BulkWalk or Get unchanged. The walks also
// pass them to indexAfter, which leaves just the row index of a returned name.
constexpr std::string_view kIpAdEntIfIndex = ".1.3.6.1.2.1.4.20.1.2";
constexpr std::string_view kIfName = ".1.3.6.1.2.1.31.1.1.1.1";
constexpr std::string_view kBgpLocalAs = ".1.3.6.1.2.1.15.2.0";
constexpr std::string_view kBgpPeerState = ".1.3.6.1.2.1.15.3.1.2";
constexpr std::string_view kBgpPeerRemoteAs = ".1.3.6.1.2.1.15.3.1.9";
constexpr std::string_view kBgpPeerLocalAddr = ".1.3.6.1.2.1.15.3.1.5";
constexpr std::string_view kCbgpAcceptedPrefixes = ".1.3.6.1.4.1.9.9.187.1.2.4.1.1";

// Accepts both integer alternatives of the variant and yields nullopt for the others. An unsigned
// value above INT64_MAX turns negative in the cast, so callers that need a positive number must
// check the range themselves.
std::optional<int64_t> asInt(const Varbind& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Val)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v.Val)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

const std::string* asText(const Varbind& v) { return std::get_if<std::string>(&v.Val); }

// A usable IPv4 address in canonical text: not loopback, not unspecified.
std::optional<std::string> usableIPv4(std::string_view text) {
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view into a longer OID does not provide,
  // hence the copy.
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  uint32_t h = ntohl(a.s_addr);
  if (h == 0 || (h >> 24) == 127) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace

// Maps each usable IPv4 address to its ifIndex. The address comes from the row index and the
// ifIndex from the cell value. A walk error discards what was collected, so the caller gets either
// the whole table or a failure.
Result<std::map<std::string, int>> walkDeviceIPv4s(const Context& ctx, snmp::client::SNMPClient& c) {
  std::map<std::string, int> out;
  auto st = c.BulkWalk(ctx, std::string(kIpAdEntIfIndex), [&](const Varbind& v) -> Status {
    std::string_view name = v.Name;
    std::string_view addr = name;
    if (auto idx = indexAfter(name, kIpAdEntIfIndex)) addr = *idx;
    auto canon = usableIPv4(addr);
    auto ifx = asInt(v);
    // Returning Ok here skips a single cell and lets the walk go on; a failure status would end
    // it. The upper bound keeps the cast to int below from changing the value.
    if (!canon || !ifx || *ifx <= 0 || *ifx > INT32_MAX) return Ok();
    out[*canon] = static_cast<int>(*ifx);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Walks the whole ifName column and keeps the interfaces listed in wanted. Indexes without a text
// cell are simply absent from the map, so callers must look names up rather than assume them.
Result<std::map<int, std::string>> walkIfNamesFor(const Context& ctx, snmp::client::SNMPClient& c,
                                                  const std::set<int>& wanted) {
  std::map<int, std::string> out;
  auto st = c.BulkWalk(ctx, std::string(kIfName), [&](const Varbind& v) -> Status {
    std::string_view idx = v.Name;
    if (auto rest = indexAfter(v.Name, kIfName)) idx = *rest;
    uint64_t n = 0;
    // The range test has to come before the cast: without it a large index could wrap to an int
    // that happens to be in wanted.
    if (!parseUint(idx, n) || n > INT32_MAX || !wanted.count(static_cast<int>(n))) return Ok();
    if (const auto* s = asText(v)) out[static_cast<int>(n)] = *s;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Refreshes the address bindings of one device and returns how many were stored. Zero covers every
// other outcome too: no device ID, a failed walk, an empty table or a failed write.
int Inventory::pollDeviceIPs(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st) {
  const auto& t = st.target;
  if (t.DeviceID.empty()) return 0;
  auto start = std::chrono::steady_clock::now();
  auto addrs = walkDeviceIPv4s(ctx, c);
  if (!addrs) {
    log_.Warn("device ips: ipAdEntTable walk failed; keeping last-known bindings",
              {logging::Err(addrs.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  // An empty table returns before ReplaceDeviceIPs, so the stored bindings stay as they are
  // instead of being replaced by an empty list.
  if (addrs->empty()) return 0;
  // Several addresses can sit on one interface, so the set asks for each ifIndex once.
  std::set<int> wanted;
  for (const auto& [_, ifx] : *addrs) wanted.insert(ifx);
  std::map<int, std::string> names;
  if (auto n = walkIfNamesFor(ctx, c, wanted); n) {
    names = std::move(*n);
  } else {
    // Names are optional: when this walk fails the bindings are still stored, with IfName left
    // empty.
    log_.Debug("device ips: ifName walk failed", {logging::Err(n.error()), logging::String("target", t.Hostname)});
  }
  std::vector<store::DeviceIP> ips;
  for (const auto& [addr, ifx] : *addrs) {
    store::DeviceIP ip;
    ip.DeviceID = t.DeviceID;
    ip.Address = addr;
    ip.IfIndex = ifx;
    if (auto it = names.find(ifx); it != names.end()) ip.IfName = it->second;
    ips.push_back(std::move(ip));
  }
  if (auto w = store_.ReplaceDeviceIPs(ctx, t.DeviceID, ips); !w) {
    log_.Warn("device ips: persist failed", {logging::Err(w.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  log_.Debug("device ips: bindings refreshed",
             {logging::Int("bindings", ips.size()),
              logging::Duration("took", std::chrono::steady_clock::now() - start),
              logging::String("target", t.Hostname)});
  return static_cast<int>(ips.size());
}

// ---- BGP peers ----

std::optional<uint32_t> snmpAS32(const Varbind& v) {
  // A four-byte AS number may arrive as a signed 32-bit integer. AS 4200000000 then reads as
  // -94967296, and keeping the low 32 bits restores 4200000000.
  if (const auto* i = std::get_if<int64_t>(&v.Val)) return static_cast<uint32_t>(static_cast<uint64_t>(*i));
  if (const auto* u = std::get_if<uint64_t>(&v.Val)) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

// Asks for the local AS with a single GET, which also serves as the test for whether the device
// answers for BGP at all. A failed request, an error status and a missing object all give nullopt.
std::optional<uint32_t> probeBGPLocalAS(const Context& ctx, snmp::client::SNMPClient& c) {
  auto pkt = c.Get(ctx, {std::string(kBgpLocalAs)});
  if (!pkt || pkt->ErrorStatus != 0) return std::nullopt;
  for (const auto& v : pkt->Variables) {
    namespace ber = snmp::client::ber;
    // A missing object can be reported in the type of its own varbind while the packet's error
    // status stays 0, so the status check above is not enough.
    if (v.Type == ber::kNull || v.Type == ber::kNoSuchObject || v.Type == ber::kNoSuchInstance ||
        v.Type == ber::kEndOfMibView)
      continue;
    return snmpAS32(v);
  }
  return std::nullopt;
}

// Builds peer rows by walking three columns one after another and merging the cells on the row
// index, which is the peer address as text. The first failing column aborts the whole result. A
// peer that appears or goes away between two walks leaves a partly filled row; hasState and hasAS
// let assembleSNMPBGPPeers drop it.
Result<std::map<std::string, bgpPeerRow>> walkBGPPeerRows(const Context& ctx, snmp::client::SNMPClient& c) {
  std::map<std::string, bgpPeerRow> rows;
  auto walk = [&](std::string_view column, auto set) -> Status {
    return c.BulkWalk(ctx, std::string(column), [&](const Varbind& v) -> Status {
      auto idx = indexAfter(v.Name, column);
      if (!idx) return Ok();
      // Whichever column first mentions an index creates the row; the later columns find and
      // extend it.
      auto& r = rows[std::string(*idx)];
      r.remoteIP = std::string(*idx);
      set(r, v);
      return Ok();
    });
  };
  if (auto st = walk(kBgpPeerState, [](bgpPeerRow& r, const Varbind& v) {
        if (auto n = asInt(v)) r.state = *n;
        r.hasState = true;
      });
      !st)
    return Fail(st.error());
  if (auto st = walk(kBgpPeerRemoteAs, [](bgpPeerRow& r, const Varbind& v) {
        // hasAS is set just for an integer cell, so a row with an unreadable AS is left out later
        // rather than stored with a made-up number.
        if (auto as = snmpAS32(v)) {
          r.remoteAS = *as;
          r.hasAS = true;
        }
      });
      !st)
    return Fail(st.error());
  if (auto st = walk(kBgpPeerLocalAddr, [](bgpPeerRow& r, const Varbind& v) {
        if (const auto* s = asText(v)) {
          // An IpAddress cell arrives as four raw bytes; text cells are kept as sent.
          if (v.Type == snmp::client::ber::kIpAddress && s->size() == 4) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, s->data(), buf, sizeof buf);
            r.localAddr = buf;
          } else {
            r.localAddr = *s;
          }
        }
      });
      !st)
    return Fail(st.error());
  return rows;
}

Result<AcceptedPrefixes> walkCbgpAcceptedPrefixes(const Context& ctx, snmp::client::SNMPClient& c) {
  AcceptedPrefixes out;
  auto st = c.BulkWalk(ctx, std::string(kCbgpAcceptedPrefixes), [&](const Varbind& v) -> Status {
    auto idx = indexAfter(v.Name, kCbgpAcceptedPrefixes);
    if (!idx) return Ok();
    std::vector<std::string_view> parts;
    std::string_view rest = *idx;
    while (true) {
      auto dot = rest.find('.');
      // On the last part dot is npos, and substr then takes the rest of the string, so the final
      // number is stored before the loop ends.
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 6) return Ok();
    uint64_t afi = 0, safi = 0;
    if (!parseUint(parts[4], afi) || !parseUint(parts[5], safi)) return Ok();
    // Stays empty for a family pair not listed here, and the check below then skips the cell.
    std::string family;
    if (afi == 1 && safi == 1) family = "ipv4";
    if (afi == 2 && safi == 1) family = "ipv6";
    if (afi == 1 && safi == 128) family = "vpnv4";
    if (afi == 2 && safi == 128) family = "vpnv6";
    auto n = asInt(v);
    if (family.empty() || !n) return Ok();
    out[fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3])][family] = *n;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Turns raw peer rows into store records, one per peer and address family. A null accepted means
// the prefix counts were not measured; the peers are still produced, with no count.
std::vector<store::BGPPeer> assembleSNMPBGPPeers(const std::map<std::string, bgpPeerRow>& rows,
                                                 const AcceptedPrefixes* accepted, uint32_t local_as,
                                                 const std::string& device_id, const std::string& as_id) {
  std::vector<store::BGPPeer> out;
  for (const auto& [ip, r] : rows) {
    if (!r.hasState || !r.hasAS || r.remoteAS == 0) continue;
    store::BGPPeer p;
    p.DeviceID = device_id;
    p.ASID = as_id;
    p.PeerIP = r.remoteIP;
    p.PeerAS = r.remoteAS;
    p.LocalIP = r.localAddr;
    p.LocalAS = local_as;
    // Equal AS numbers make the session internal: 65001 against 65001 gives "ibgp", 65001 against
    // 65002 gives "ebgp". A local AS of 0 never counts as a match.
    p.PeerType = (local_as > 0 && local_as == r.remoteAS) ? "ibgp" : "ebgp";
    p.AddressFamily = "ipv4";
    // BGP4-MIB numbers the established state 6; every other state is reported as down, including
    // those in which a session is still being set up.
    p.State = r.state == 6 ? "up" : "down";
    const std::map<std::string, int64_t>* counts = nullptr;
    if (accepted)
      if (auto it = accepted->find(r.remoteIP); it != accepted->end()) counts = &it->second;
    // Keeps "not measured" (nullopt) apart from a measured zero. Counts are clamped to the 32-bit
    // field, so 5000000000 is stored as 2147483647 instead of wrapping.
    auto count = [&](const std::string& fam) -> std::optional<int32_t> {
      if (!counts) return std::nullopt;
      auto it = counts->find(fam);
      if (it == counts->end()) return std::nullopt;
      return static_cast<int32_t>(std::clamp<int64_t>(it->second, 0, INT32_MAX));
    };
    // The ipv4 record is written for every accepted peer, with or without a count, because it
    // carries the session itself. The other families get a record just when the device reported a
    // count for them.
    p.PrefixesReceived = count("ipv4");
    out.push_back(p);
    for (const char* fam : {"ipv6", "vpnv4", "vpnv6"}) {
      if (auto n = count(fam)) {
        // Copies the finished ipv4 record, so each family repeats the same session data and
        // differs in family and count alone.
        auto extra = p;
        extra.AddressFamily = fam;
        extra.PrefixesReceived = n;
        out.push_back(std::move(extra));
      }
    }
  }
  return out;
}

// Discovers the BGP sessions of one device and returns how many were written. The cheap conditions
// come first: the device must answer the AS probe and must belong to an area whose hierarchy names
// an AS record, since each peer is stored under that ASID. Both are settled before the tables are
// walked.
int Inventory::pollBGPPeers(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st) {
  const auto& t = st.target;
  if (t.DeviceID.empty()) return 0;
  auto local_as = probeBGPLocalAS(ctx, c);
  if (!local_as) return 0;
  auto areas = store_.ListAreaIDsForDevice(ctx, t.DeviceID);
  if (!areas || areas->empty()) return 0;
  auto hier = store_.GetAreaHierarchy(ctx, *areas);
  if (!hier) {
    log_.Warn("bgp peers: hierarchy lookup failed", {logging::Err(hier.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  std::string as_id;
  // Takes the first area, in the order the store lists them, that resolves to a non-empty ASID.
  // Areas missing from the hierarchy are passed over.
  for (const auto& a : *areas) {
    auto it = hier->find(a);
    if (it != hier->end() && !it->second.ASID.empty()) {
      as_id = it->second.ASID;
      break;
    }
  }
  if (as_id.empty()) return 0;
  // The cut-off is read from the database, whose NOW() stamps the rows the walk
  // refreshes: the poller's own clock may run ahead of it.
  auto cutoff = store_.DatabaseTime(ctx);
  if (!cutoff) {
    log_.Warn("bgp peers: database time unavailable; skipping", {logging::Err(cutoff.error()),
                                                                   logging::String("target", t.Hostname)});
    return 0;
  }
  auto rows = walkBGPPeerRows(ctx, c);
  if (!rows) {
    log_.Warn("bgp peers: bgpPeerTable walk failed; keeping last-known state",
              {logging::Err(rows.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  auto accepted = walkCbgpAcceptedPrefixes(ctx, c);
  // Prefix counts are an extra: when this walk fails, peers are assembled with a null pointer and
  // their counts remain unset.
  if (!accepted)
    log_.Debug("bgp peers: CISCO-BGP4-MIB walk unavailable; prefix counts stay unmeasured",
               {logging::Err(accepted.error()), logging::String("target", t.Hostname)});
  auto peers = assembleSNMPBGPPeers(*rows, accepted ? &*accepted : nullptr, *local_as, t.DeviceID, as_id);
  int written = 0;
  for (const auto& p : peers) {
    // A failed write is logged and the loop moves on, so one bad peer does not keep the others
    // from being stored.
    if (auto w = store_.UpsertBGPPeerFromSNMP(ctx, p); !w) {
      log_.Warn("bgp peers: persist failed", {logging::Err(w.error()), logging::String("target", t.Hostname),
                                              logging::String("peer", p.PeerIP)});
      continue;
    }
    ++written;
  }
  // This point is reached only after a complete walk of the peer table. After a partial one, live
  // peers that were not read would look stale and be removed.
  auto removed = store_.RemoveStaleSNMPBGPPeers(ctx, t.DeviceID, *cutoff);
  if (!removed) {
    log_.Warn("bgp peers: stale sweep failed", {logging::Err(removed.error()), logging::String("target", t.Hostname)});
  } else if (*removed > 0) {
    log_.Info("bgp peers: swept stale snmp-discovered sessions",
              {logging::Int("removed", *removed), logging::String("target", t.Hostname)});
  }
  if (written > 0)
    log_.Debug("bgp peers: discovered via BGP4-MIB", {logging::Int("sessions", written),
                                                      logging::Int("local_as", *local_as),
                                                      logging::String("target", t.Hostname)});
  return written;
}

// ---- cell decoding shared by the MPLS/VPN passes ----

namespace {

using snmp::snmpCount;
using snmp::snmpSmallInt;
using snmp::snmpText;

// Unlike the roots at the top, these have no leading dot. Requests add it, and names in replies
// lose theirs before they are compared.
constexpr std::string_view kL3VpnConfigured = "1.3.6.1.2.1.10.166.11.1.1.1.0";
constexpr std::string_view kL3VpnActive = "1.3.6.1.2.1.10.166.11.1.1.2.0";
constexpr std::string_view kL3VpnVrfEntry = "1.3.6.1.2.1.10.166.11.1.2.2.1";
constexpr std::string_view kL3VpnRTEntry = "1.3.6.1.2.1.10.166.11.1.2.3.1";
constexpr std::string_view kL3VpnPerfEntry = "1.3.6.1.2.1.10.166.11.1.3.1.1";

}  // namespace

// Gathers VRF rows, their route targets and their route counts in three walks. A failure in either
// of the first two sets err and returns at once with the rows read so far, leaving rts unset. The
// caller must therefore check err before it treats the result as the full table.
L3VpnWalk walkL3VpnVRFs(const Context& ctx, snmp::client::SNMPClient& c) {
  L3VpnWalk w;
  auto vrf = c.BulkWalk(ctx, "." + std::string(kL3VpnVrfEntry), [&](const Varbind& v) -> Status {
    auto cell = splitL3VpnOID(v.Name, kL3VpnVrfEntry);
    if (!cell) return Ok();
    auto idx = decodeL3VpnVrfIndex(cell->second);
    if (!idx) return Ok();
    // Cells arrive column by column, so each VRF is met many times. The row is keyed by the name
    // decoded from the index and filled in a little at a time.
    auto& r = w.rows[idx->name];
    r.name = idx->name;
    switch (cell->first) {
      case 3: if (auto t = snmpText(v, 255)) r.desc = *t; break;
      case 4: if (auto t = snmpText(v, 64)) r.rd = *t; break;
      // hasOper and hasAdmin record that the cell arrived with a readable value. pollL3VPNVRFs
      // stores a row just when both are set.
      case 6: if (auto n = snmpSmallInt(v)) r.oper = *n, r.hasOper = true; break;
      case 7: if (auto n = snmpCount(v)) r.activeIf = *n; break;
      case 8: if (auto n = snmpCount(v)) r.assocIf = *n; break;
      case 14: if (auto n = snmpSmallInt(v)) r.admin = *n, r.hasAdmin = true; break;
      default: break;
    }
    return Ok();
  });
  if (!vrf) {
    w.err = vrf.error();
    return w;
  }
  using Key = std::tuple<std::string, uint32_t, uint32_t>;
  std::map<Key, store::MPLSL3VPNRT> recs;
  // The map is sorted by key, so the order in which the device sent the entries is kept separately
  // and used again when they are grouped.
  std::vector<Key> order;
  auto rt = c.BulkWalk(ctx, "." + std::string(kL3VpnRTEntry), [&](const Varbind& v) -> Status {
    auto cell = splitL3VpnOID(v.Name, kL3VpnRTEntry);
    if (!cell) return Ok();
    auto idx = decodeL3VpnRTIndex(cell->second);
    if (!idx) return Ok();
    Key k{idx->name, idx->rtIndex, idx->rtType};
    auto [it, fresh] = recs.emplace(k, store::MPLSL3VPNRT{});
    if (fresh) {
      order.push_back(k);
      // Clamped to fit 16 bits: a type of 40000 is stored as 32767 rather than as a negative
      // number.
      it->second.RTType = static_cast<int16_t>(std::min<uint32_t>(idx->rtType, 32767));
    }
    if (cell->first == 4)
      if (auto t = snmpText(v, 64)) it->second.RTValue = *t;
    if (cell->first == 5)
      if (auto t = snmpText(v, 64)) it->second.AddressFamily = *t;
    return Ok();
  });
  if (!rt) {
    w.err = rt.error();
    return w;
  }
  std::map<std::string, std::vector<store::MPLSL3VPNRT>> grouped;
  for (const auto& k : order) {
    const auto& rec = recs[k];
    // An entry whose value cell never arrived, or was unreadable, has nothing to attach and is
    // dropped.
    if (!rec.RTValue.empty()) grouped[std::get<0>(k)].push_back(rec);
  }
  // rts is filled only here, after a complete walk. A set but empty map thus means that no route
  // targets were found, while an unset one means that they are unknown.
  w.rts = std::move(grouped);
  (void)c.BulkWalk(ctx, "." + std::string(kL3VpnPerfEntry), [&](const Varbind& v) -> Status {
    auto cell = splitL3VpnOID(v.Name, kL3VpnPerfEntry);
    if (!cell || cell->first != 3) return Ok();
    auto idx = decodeL3VpnVrfIndex(cell->second);
    if (!idx) return Ok();
    auto n = snmpCount(v);
    if (!n) return Ok();
    // This can create a row the first walk did not see. It lacks both status flags, so the caller
    // counts it as skipped and does not store it.
    auto& r = w.rows[idx->name];
    r.name = idx->name;
    r.routeCount = *n;
    return Ok();
  });  // a failed performance walk leaves the stored route counts
  return w;
}

// Reduces the setting to two answers: "auto" is treated as "on", and any other value, a missing
// network or an absent lookup function gives "off".
std::string Inventory::mplsDiscoveryMode(const std::string& device_id) const {
  if (!network_) return "off";
  auto n = network_(device_id);
  if (n && (n->MPLSDiscovery == "on" || n->MPLSDiscovery == "auto")) return "on";
  return "off";
}

// Refreshes the VRF inventory of one device: probe, walk, compare with the stored rows, upsert,
// attach route targets, sweep, publish. The steps that remove or replace data run just when the
// walk was complete. The return value is the number of records built, and it is the same number
// even when the upsert fails.
int Inventory::pollL3VPNVRFs(const Context& ctx, snmp::client::SNMPClient& c, targetState& st) {
  const auto& t = st.target;
  if (t.DeviceID.empty() || mplsDiscoveryMode(t.DeviceID) == "off") return 0;
  const auto target = logging::String("target", t.Hostname);
  // Probe: the configured and active VRF counts in one GET.
  bool answered = false;
  uint32_t configured = 0, active = 0;
  if (auto pkt = c.Get(ctx, {"." + std::string(kL3VpnConfigured), "." + std::string(kL3VpnActive)});
      pkt && pkt->ErrorStatus == 0) {
    for (const auto& v : pkt->Variables) {
      namespace ber = snmp::client::ber;
      if (v.Type == ber::kNull || v.Type == ber::kNoSuchObject || v.Type == ber::kNoSuchInstance ||
          v.Type == ber::kEndOfMibView)
        continue;
      answered = true;
      auto n = asInt(v);
      // A value that is present but not an integer still counts as an answer; its count is taken
      // as 0.
      uint32_t low = n ? static_cast<uint32_t>(static_cast<uint64_t>(*n)) : 0;
      std::string_view name = v.Name;
      if (name.starts_with('.')) name.remove_prefix(1);
      if (name == kL3VpnConfigured) configured = low;
      if (name == kL3VpnActive) active = low;
    }
  }
  st.l3vpnProbed = true;
  st.l3vpnCapable = answered;
  // The VRFs known from the last poll keep this true for one more round. With both counts at 0 and
  // 3 known VRFs the walk still runs, finds none, sweeps the three stored rows and sets the known
  // count to 0; the next poll then stops here.
  const bool pe = configured > 0 || active > 0 || st.l3vpnKnown > 0;
  // Written just when the device answered, so an unanswered probe does not clear a flag stored
  // earlier.
  if (answered)
    if (auto s = store_.SetDeviceL3VPNPE(ctx, t.DeviceID, pe); !s)
      log_.Warn("l3vpn: persist PE flag", {logging::Err(s.error()), target});
  if (!answered || !pe) return 0;
  auto net = network_ ? network_(t.DeviceID) : std::nullopt;
  if (!net) {
    log_.Warn("l3vpn: no cached network config; skipping persist", {target});
    return 0;
  }
  // The sweep's cut-off comes from the database, whose NOW() stamps the rows.
  auto start = store_.DatabaseTime(ctx);
  if (!start) {
    log_.Warn("l3vpn: database time unavailable; skipping", {logging::Err(start.error()), target});
    return 0;
  }
  auto w = walkL3VpnVRFs(ctx, c);
  // Deliberately no return: complete rows read before the failure are still stored, while err
  // holds back the route targets and the sweep below.
  if (w.err) log_.Warn("l3vpn: VRF walk failed; keeping last-known state", {logging::Err(*w.err), target});
  int skipped = 0;
  // Holds pointers into w.rows, so that map must not lose entries while this list is in use.
  std::vector<const l3vpnRow*> complete;
  for (const auto& [name, r] : w.rows) {
    if (r.hasOper && r.hasAdmin)
      complete.push_back(&r);
    else
      ++skipped;
  }
  if (skipped > 0)
    log_.Warn("l3vpn: rows below completeness bar (walk skew); prior state retained",
              {logging::Int("skipped", skipped), target});
  // Has to be read before the upsert, which overwrites the old status that the comparison below
  // needs.
  std::map<std::string, store::MPLSL3VPNVRF> prior;
  if (auto p = store_.ListL3VPNVRFsByDevice(ctx, t.DeviceID); p) {
    // std::move is just a cast here, so the key is read from VRFName before the assignment empties
    // v.
    for (auto& v : *p) prior[v.VRFName] = std::move(v);
  } else {
    log_.Warn("l3vpn: read prior VRFs", {logging::Err(p.error()), target});
  }
  std::vector<store::MPLSL3VPNVRF> recs;
  std::vector<bus::MPLSL3VPNVRFChange> changes;
  std::set<std::string> seen;
  for (const auto* r : complete) {
    store::MPLSL3VPNVRF v;
    v.NetworkID = net->ID;
    v.DeviceID = t.DeviceID;
    v.VRFName = r->name;
    v.RD = r->rd;
    v.Description = r->desc;
    v.OperStatus = r->oper;
    v.AdminStatus = r->admin;
    v.ActiveInterfaces = static_cast<int32_t>(std::clamp<int64_t>(r->activeIf, INT32_MIN, INT32_MAX));
    v.AssociatedInterfaces = static_cast<int32_t>(std::clamp<int64_t>(r->assocIf, INT32_MIN, INT32_MAX));
    v.RouteCount = r->routeCount;
    recs.push_back(std::move(v));
    seen.insert(r->name);
    // Change starts out empty and remains so for a VRF whose status is the same as before; such an
    // entry is not published.
    bus::MPLSL3VPNVRFChange ch{.Change = {}, .VRFName = r->name, .RD = r->rd, .DeviceID = t.DeviceID, .NewOperStatus = r->oper};
    auto it = prior.find(r->name);
    if (it == prior.end()) {
      ch.Change = "appeared";
    } else if (it->second.OperStatus != r->oper) {
      ch.Change = "status";
      ch.OldOperStatus = it->second.OperStatus;
    }
    if (!ch.Change.empty()) changes.push_back(std::move(ch));
  }
  if (!recs.empty()) {
    if (auto u = store_.UpsertL3VPNVRFs(ctx, recs); !u) {
      log_.Error("l3vpn: upsert VRFs", {logging::Err(u.error()), target});
      // Leaves early, so a failed write neither sweeps rows, nor publishes changes that were not
      // stored, nor alters the known count.
      return static_cast<int>(recs.size());
    }
    if (!w.err && w.rts) {
      // Route targets are attached by the stored row ID. New VRFs have one only after the upsert,
      // so the list is read back and mapped from name to ID.
      if (auto back = store_.ListL3VPNVRFsByDevice(ctx, t.DeviceID); back) {
        std::map<std::string, std::string> ids;
        for (const auto& v : *back) ids[v.VRFName] = v.ID;
        for (const auto* r : complete) {
          auto id = ids.find(r->name);
          if (id == ids.end()) continue;
          auto g = w.rts->find(r->name);
          // A VRF without route targets is passed this empty list, so targets it had earlier are
          // replaced by nothing instead of being left behind.
          static const std::vector<store::MPLSL3VPNRT> none;
          if (auto s = store_.ReplaceVRFRTs(ctx, id->second, g == w.rts->end() ? none : g->second); !s)
            log_.Warn("l3vpn: replace RTs", {logging::Err(s.error()), logging::String("vrf", r->name)});
        }
      } else {
        log_.Warn("l3vpn: read VRFs for RT attach", {logging::Err(back.error()), target});
      }
    }
  }
  // An aborted walk or a skipped row means that some VRFs were not refreshed although they may
  // still exist, so the sweep waits for a poll without gaps.
  if (!w.err && skipped == 0) {
    auto removed = store_.RemoveStaleL3VPNVRFs(ctx, t.DeviceID, *start);
    if (!removed) {
      log_.Warn("l3vpn: stale sweep", {logging::Err(removed.error()), target});
    } else if (*removed > 0) {
      // Vanished VRFs are the stored ones not seen this time. They are announced only after the
      // sweep has removed rows, which keeps the events in step with the store.
      for (const auto& [name, v] : prior)
        if (!seen.count(name))
          changes.push_back({.Change = "vanished", .VRFName = name, .RD = v.RD, .DeviceID = t.DeviceID,
                             .OldOperStatus = v.OperStatus});
    }
  }
  if (!changes.empty() && bus_) {
    bus::MPLSL3VPNDiffEvent ev{.Type = std::string(bus::kMPLSL3VPNDiffType), .Timestamp = now(),
                               .NetworkID = net->ID, .Changes = std::move(changes)};
    if (auto s = bus::PublishJSON(*bus_, bus::MPLSL3VPNDiffSubject(net->ID), ev); !s)
      log_.Warn("l3vpn: publish VRF diff", {logging::Err(s.error())});
  }
  st.l3vpnKnown = static_cast<int>(recs.size());
  if (st.l3vpnKnown > 0)
    log_.Info("l3vpn: VRF inventory refreshed", {logging::Int("vrfs", st.l3vpnKnown), target});
  return st.l3vpnKnown;
}

// ---- pseudowires ----

const pwDriverSpec kPwStdDriver{1, "pw-std-mib", "1.3.6.1.2.1.10.246.1.1.0", "1.3.6.1.2.1.10.246.1.2.1",
                                2, 3, 4, 8, 9, 12, 32, 33, 37, 38, 0, 0};
// The leading number is the source ID that pollPseudowires keeps in targetState and maps back to a
// spec on status passes. It must match the numbers compared there.
const pwDriverSpec kCiscoPwDriver{2, "cisco-ietf-pw-mib", "1.3.6.1.4.1.9.10.106.1.1.0", "1.3.6.1.4.1.9.10.106.1.2.1",
                                  2, 3, 4, 8, 9, 10, 21, 22, 25, 26, 27, 28};

std::string ipFromSNMP(const Varbind& v) {
  const auto* s = asText(v);
  if (!s) return "";
  char buf[INET6_ADDRSTRLEN];
  if (s->size() == 4 && inet_ntop(AF_INET, s->data(), buf, sizeof buf)) return buf;
  if (s->size() == 16 && inet_ntop(AF_INET6, s->data(), buf, sizeof buf)) return buf;
  return *s;
}

namespace {

bool isIPAddress(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1;
}

}  // namespace

// Finds out which of the two pseudowire MIBs the device supports by asking for one scalar of each
// in a single GET. The standard one wins when both answer. A null result covers a failed request
// as well as no support.
const pwDriverSpec* probePwScalars(const Context& ctx, snmp::client::SNMPClient& c) {
  auto pkt = c.Get(ctx, {"." + std::string(kPwStdDriver.indexNext), "." + std::string(kCiscoPwDriver.indexNext)});
  if (!pkt || pkt->ErrorStatus != 0) return nullptr;
  bool std_mib = false, cisco = false;
  for (const auto& v : pkt->Variables) {
    namespace ber = snmp::client::ber;
    if (v.Type == ber::kNull || v.Type == ber::kNoSuchObject || v.Type == ber::kNoSuchInstance ||
        v.Type == ber::kEndOfMibView)
      continue;
    std::string_view n = v.Name;
    if (n.starts_with('.')) n.remove_prefix(1);
    std_mib = std_mib || n == kPwStdDriver.indexNext;
    cisco = cisco || n == kCiscoPwDriver.indexNext;
  }
  if (std_mib) return &kPwStdDriver;
  if (cisco) return &kCiscoPwDriver;
  return nullptr;
}

// Tests for at least one row without reading the table. The callback fails on purpose at the first
// cell to end the walk, so the walk's own status says nothing and is ignored. A walk that fails
// before any cell also gives false.
bool hasPwRows(const Context& ctx, snmp::client::SNMPClient& c, const pwDriverSpec& d) {
  bool seen = false;
  (void)c.BulkWalk(ctx, fmt::format(".{}.{}", d.entry, d.colID), [&](const Varbind&) -> Status {
    seen = true;
    return Fail(Code::kCanceled, "one cell is enough");
  });
  return seen;
}

// Reads pseudowire rows through the column numbers in the driver spec. A full walk covers the
// whole entry, otherwise just the status columns are read. On an error the rows collected so far
// are returned with it, so callers must look at both halves of the pair.
std::pair<std::map<int64_t, pwRow>, std::optional<Error>> walkPseudowires(const Context& ctx,
                                                                         snmp::client::SNMPClient& c,
                                                                         const pwDriverSpec& d, bool full) {
  std::map<int64_t, pwRow> rows;
  auto cell = [&](const Varbind& v) -> Status {
    auto sp = splitL3VpnOID(v.Name, d.entry);
    if (!sp || sp->second.size() != 1) return Ok();
    const uint32_t col = sp->first;
    auto& r = rows[sp->second[0]];
    r.index = sp->second[0];
    // The column numbers come from the spec at run time, which rules out a switch.
    if (col == d.colType) {
      if (auto n = snmpSmallInt(v)) r.pwType = *n;
    } else if (col == d.colOwner) {
      if (auto n = snmpSmallInt(v)) r.owner = *n;
    } else if (col == d.colPsn) {
      if (auto n = snmpSmallInt(v)) r.psnType = *n;
    } else if (col == d.colPeerAddrType) {
      if (auto n = snmpSmallInt(v)) r.peerType = *n;
    } else if (col == d.colPeerAddr) {
      r.peerAddr = ipFromSNMP(v);
      // An empty result means the cell held no usable text, and the row then counts as having no
      // peer.
      r.hasPeer = !r.peerAddr.empty();
    } else if (col == d.colID) {
      if (auto n = snmpCount(v)) r.pwID = *n, r.hasID = true;
    } else if (col == d.colName) {
      if (auto t = snmpText(v, 255)) r.name = *t;
    } else if (col == d.colDescr) {
      if (auto t = snmpText(v, 255)) r.descr = *t;
    } else if (col == d.colAdmin) {
      if (auto n = snmpSmallInt(v)) r.admin = *n, r.hasAdmin = true;
      else r.badStatus = true;
    } else if (col == d.colOper) {
      if (auto n = snmpSmallInt(v)) r.oper = *n, r.hasOper = true;
      else r.badStatus = true;
    } else if (d.colInOper != 0 && col == d.colInOper) {
      // A column number of 0 means that the driver has no such column, which is why it is tested
      // before the comparison.
      if (auto n = snmpSmallInt(v)) r.inOper = *n;
    } else if (d.colOutOper != 0 && col == d.colOutOper) {
      if (auto n = snmpSmallInt(v)) r.outOper = *n;
    }
    return Ok();
  };
  if (full) {
    if (auto st = c.BulkWalk(ctx, "." + std::string(d.entry), cell); !st) return {std::move(rows), st.error()};
    return {std::move(rows), std::nullopt};
  }
  // The operational status comes first because the status pass ignores rows without it. The
  // inbound and outbound columns are added as a pair, so a spec must define both or neither.
  std::vector<uint32_t> cols{d.colOper};
  if (d.colInOper != 0) cols.insert(cols.end(), {d.colInOper, d.colOutOper});
  for (uint32_t col : cols)
    if (auto st = c.BulkWalk(ctx, fmt::format(".{}.{}", d.entry, col), cell); !st) return {std::move(rows), st.error()};
  return {std::move(rows), std::nullopt};
}

// Runs in two modes. A full pass probes the driver, reads whole rows, sweeps and updates the known
// count; a status pass only refreshes the states of pseudowires already stored. The first call for
// a target is always made full, since a status pass depends on the driver and count that a full
// pass leaves in targetState.
int Inventory::pollPseudowires(const Context& ctx, snmp::client::SNMPClient& c, targetState& st, bool full) {
  const auto& t = st.target;
  if (t.DeviceID.empty() || mplsDiscoveryMode(t.DeviceID) == "off") return 0;
  const auto target = logging::String("target", t.Hostname);
  if (!st.pwProbed) full = true;
  const pwDriverSpec* d = nullptr;
  if (full) {
    d = probePwScalars(ctx, c);
    st.pwProbed = true;
    // Remembered so that status passes can pick the driver without probing again; 0 means none,
    // and those passes then stop early.
    st.pwDriver = d ? d->source : 0;
    if (d)
      if (auto s = store_.SetDevicePWCapable(ctx, t.DeviceID, true); !s)
        log_.Warn("l2vpn: persist pw_capable", {logging::Err(s.error()), target});
  } else {
    d = st.pwDriver == 1 ? &kPwStdDriver : st.pwDriver == 2 ? &kCiscoPwDriver : nullptr;
  }
  if (!d) return 0;
  if (!full && st.pwKnown == 0) return 0;
  // The one-cell test saves a full walk on devices that have the MIB but no pseudowires. Once some
  // are known it is left out, because an empty table must then reach the sweep for the old rows to
  // be removed.
  if (full && st.pwKnown == 0 && !hasPwRows(ctx, c, *d)) return 0;
  auto net = network_ ? network_(t.DeviceID) : std::nullopt;
  if (!net) {
    log_.Warn("l2vpn: no cached network config; skipping persist", {target});
    return 0;
  }
  // The sweep's cut-off comes from the database, whose NOW() stamps the rows.
  auto start = store_.DatabaseTime(ctx);
  if (!start) {
    log_.Warn("l2vpn: database time unavailable; skipping", {logging::Err(start.error()), target});
    return 0;
  }
  const auto walk_began = std::chrono::steady_clock::now();
  auto [rows, err] = walkPseudowires(ctx, c, *d, full);
  if (metrics_) {
    // Observed before the error is looked at, so failed walks count towards the duration as well.
    metrics_->L2VPNWalkDuration->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_began).count());
    if (err) metrics_->L2VPNWalkErrors->WithLabelValues(t.Hostname).Inc();
  }
  if (err) log_.Warn("l2vpn: pseudowire walk failed; keeping last-known state", {logging::Err(*err), target});
  std::map<int64_t, store::MPLSPseudowire> prior;
  if (auto p = store_.ListMPLSPseudowiresByDevice(ctx, t.DeviceID); p) {
    for (auto& r : *p) prior[r.PWIndex] = std::move(r);
  } else {
    log_.Warn("l2vpn: read prior pseudowires", {logging::Err(p.error()), target});
  }
  std::vector<store::MPLSPseudowire> recs;
  std::vector<bus::MPLSPWChange> changes;
  std::set<int64_t> seen;
  std::map<std::string, std::string> peers;  // per-call cache of resolved peer addresses
  int skipped = 0, undecodable = 0;
  for (const auto& [index, r] : rows) {
    auto old = prior.find(index);
    if (!full) {
      // A status pass has too little data to create a record, so an index not yet stored waits for
      // the next full pass.
      if (old == prior.end() || !r.hasOper) continue;
      // Starts from the stored record and replaces just the states, so the upsert writes the
      // remaining fields back unchanged.
      auto rec = old->second;
      rec.OperStatus = r.oper;
      if (r.inOper) rec.InboundOperStatus = r.inOper;
      if (r.outOper) rec.OutboundOperStatus = r.outOper;
      seen.insert(index);
      if (r.oper != old->second.OperStatus)
        changes.push_back({.Change = "status", .PWIndex = index, .PWID = rec.PWID, .DeviceID = t.DeviceID,
                           .PeerAddr = rec.PeerAddr, .PeerDeviceID = rec.PeerDeviceID,
                           .OldOperStatus = old->second.OperStatus, .NewOperStatus = r.oper});
      recs.push_back(std::move(rec));
      continue;
    }
    // A peer address that is no IP address would fail the whole multi-row upsert, so
    // the row is as incomplete as one without a peer.
    if (!r.hasID || !r.hasPeer || !r.hasAdmin || !r.hasOper || !isIPAddress(r.peerAddr)) {
      ++skipped;
      if (r.badStatus) ++undecodable;
      continue;
    }
    auto pc = peers.find(r.peerAddr);
    if (pc == peers.end()) {
      std::string id;
      if (auto got = store_.GetDeviceIDByAnyAddress(ctx, net->ID, r.peerAddr); got) {
        id = *got;
      } else {
        log_.Warn("l2vpn: resolve peer", {logging::Err(got.error()), logging::String("peer", r.peerAddr)});
      }
      // A failed lookup is cached too, with an empty ID. Each address is therefore resolved once
      // per call, however many pseudowires share the peer.
      pc = peers.emplace(r.peerAddr, id).first;
    }
    store::MPLSPseudowire rec;
    rec.NetworkID = net->ID;
    rec.DeviceID = t.DeviceID;
    rec.PWIndex = index;
    rec.PWID = r.pwID;
    rec.PWType = r.pwType;
    rec.PSNType = r.psnType;
    rec.Owner = r.owner;
    rec.PeerAddr = r.peerAddr;
    rec.PeerDeviceID = pc->second;
    rec.Name = r.name;
    rec.Descr = r.descr;
    rec.AdminStatus = r.admin;
    rec.OperStatus = r.oper;
    rec.InboundOperStatus = r.inOper;
    rec.OutboundOperStatus = r.outOper;
    rec.MIBSource = d->source;
    seen.insert(index);
    bus::MPLSPWChange ch{.Change = {}, .PWIndex = index, .PWID = r.pwID, .DeviceID = t.DeviceID, .PeerAddr = r.peerAddr,
                         .PeerDeviceID = pc->second, .NewOperStatus = r.oper};
    if (old == prior.end()) {
      ch.Change = "appeared";
    } else if (old->second.OperStatus != r.oper) {
      ch.Change = "status";
      ch.OldOperStatus = old->second.OperStatus;
    }
    if (!ch.Change.empty()) changes.push_back(std::move(ch));
    recs.push_back(std::move(rec));
  }
  if (full && skipped > 0)
    log_.Warn("l2vpn: rows below completeness bar; prior state retained (undecodable_status>0 means a status cell "
              "held an unexpected PDU type — check driver column layout, not walk skew)",
              {logging::Int("skipped", skipped), logging::Int("undecodable_status", undecodable), target});
  if (!recs.empty()) {
    if (auto u = store_.UpsertMPLSPseudowires(ctx, recs); !u) {
      log_.Error("l2vpn: upsert pseudowires", {logging::Err(u.error()), target});
      return static_cast<int>(recs.size());
    }
  }
  // A status pass refreshes known rows alone, and an error or a skipped row leaves gaps. In all
  // three cases an unrefreshed row is no proof that the pseudowire is gone.
  if (full && !err && skipped == 0) {
    auto removed = store_.RemoveStaleMPLSPseudowires(ctx, t.DeviceID, *start);
    if (!removed) {
      log_.Warn("l2vpn: stale sweep", {logging::Err(removed.error()), target});
    } else if (*removed > 0) {
      for (const auto& [index, p] : prior)
        if (!seen.count(index))
          changes.push_back({.Change = "vanished", .PWIndex = index, .PWID = p.PWID, .DeviceID = t.DeviceID,
                             .PeerAddr = p.PeerAddr, .PeerDeviceID = p.PeerDeviceID, .OldOperStatus = p.OperStatus});
    }
  }
  if (!changes.empty() && bus_) {
    bus::MPLSPWDiffEvent ev{.Type = std::string(bus::kMPLSPWDiffType), .Timestamp = now(), .NetworkID = net->ID,
                            .Changes = std::move(changes)};
    if (auto s = bus::PublishJSON(*bus_, bus::MPLSPWDiffSubject(net->ID), ev); !s)
      log_.Warn("l2vpn: publish pseudowire diff", {logging::Err(s.error())});
  }
  // Status passes leave the known count and the gauge alone, since they may have seen just part of
  // the inventory.
  if (!full) return static_cast<int>(recs.size());
  st.pwKnown = static_cast<int>(recs.size());
  if (metrics_) metrics_->L2VPNPWs->WithLabelValues(t.Hostname).Set(st.pwKnown);
  if (st.pwKnown > 0)
    log_.Info("l2vpn: pseudowire inventory refreshed", {logging::Int("pseudowires", st.pwKnown), target,
                                                        logging::String("driver", d->name)});
  return st.pwKnown;
}

namespace {

// Decorator that adds the inventory polls to another PollPasses. The base pass runs first and its
// result is what the caller gets; the counts the inventory polls return are dropped, so their
// failures show up in the log rather than in the result.
class InventoryPasses final : public PollPasses {
 public:
  InventoryPasses(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv)
      : base_(std::move(base)), inv_(std::move(inv)) {}
  PassResult Discovery(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    PassResult r = base_->Discovery(ctx, st, c);
    // The true passed here and to pollPseudowires asks for the full variant; the Counters pass
    // below uses false and leaves out the VRF, BGP and address polls altogether.
    inv_->pollMPLSTunnels(ctx, c, st, true);
    inv_->pollL3VPNVRFs(ctx, c, st);
    inv_->pollPseudowires(ctx, c, st, true);
    inv_->pollBGPPeers(ctx, c, st);
    inv_->pollDeviceIPs(ctx, c, st);
    return r;
  }
  PassResult Counters(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    PassResult r = base_->Counters(ctx, st, c);
    inv_->pollMPLSTunnels(ctx, c, st, false);
    inv_->pollPseudowires(ctx, c, st, false);
    return r;
  }
  void L2Enrichment(const Context& ctx, targetState& st) override { base_->L2Enrichment(ctx, st); }

 private:
  std::shared_ptr<PollPasses> base_;
  std::shared_ptr<Inventory> inv_;
};

}  // namespace

// Wraps base so that inventory polling runs with it. Both pointers must be non-null, as the passes
// dereference them without a check; the wrapper shares ownership and keeps both alive for as long
// as it exists.
std::unique_ptr<PollPasses> WithInventory(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv) {
  return std::make_unique<InventoryPasses>(std::move(base), std::move(inv));
}

}  // namespace lantix::snmppoller
