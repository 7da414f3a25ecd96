/*
 * Reads a router's OSPFv3 state over SNMP and turns it into one LSA database per area. Scalars
 * come first and decide whether the router has OSPFv3 at all; areas, interface areas, neighbours
 * and IPv6 addresses follow, then the area, AS and link LSA tables. All LSAs land in one local map
 * of databases, which is handed to the result at the end. The order matters: interface areas must
 * be known before neighbours and Link-LSAs can be placed, and area databases must exist before AS
 * LSAs are copied into them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "internal/ospf/fletcher.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/ospfsnmp/internal.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/parallel.h"

namespace lantix::ospfsnmp {

using snmp::client::SNMPClient;
using snmp::client::Varbind;
namespace lg = logging;

namespace {

using V3Map = std::map<std::string, std::unique_ptr<ospf::v3::LSDB>>;

// Creates the area's database on first use. The map owns it through a pointer, so the returned
// reference stays valid while other areas are added.
ospf::v3::LSDB& V3DB(V3Map& dbs, const std::string& area, const lg::Logger& log) {
  auto& db = dbs[area];
  if (!db) db = ospf::v3::NewLSDB(log.With({lg::String("area", area)}));
  return *db;
}

// The walk's status is dropped, so a failed walk yields the rows read so far. The instance ID is
// parsed but not kept: if an interface has rows for several instances, the last one walked sets
// its area.
std::map<int, std::string> discoverV3IfAreas(const Context& ctx, SNMPClient& c) {
  std::map<int, std::string> out;
  (void)c.BulkWalk(ctx, std::string(kOspfv3IfAreaID), [&](const Varbind& vb) -> Status {
    int idx = 0, inst = 0;
    if (!snmp::extractV3IfIndex(vb.Name, kOspfv3IfAreaID, idx, inst)) return Ok();
    std::string area = snmp::snmpUint32ToIP(vb.Val);
    if (!area.empty()) out[idx] = area;
    return Ok();
  });
  return out;
}

struct NbrKey {
  int ifIndex = 0;
  int instId = 0;
  std::string routerID;
  // The defaulted ordering lets NbrKey serve as a map key, comparing ifIndex first, then instance,
  // then router ID.
  auto operator<=>(const NbrKey&) const = default;
};

// Joins two columns of the neighbour table by row index. Address rows decide which neighbours
// exist: a state without an address is ignored, while an address without a state still gives a
// neighbour with the default State. An interface missing from if_areas leaves AreaID empty.
std::vector<DiscoveredNeighbor> discoverV3Neighbors(const Context& ctx, SNMPClient& c,
                                                    const std::map<int, std::string>& if_areas,
                                                    std::map<std::string, int>& nbr_if) {
  std::map<NbrKey, std::string> addrs;
  std::map<NbrKey, int64_t> states;
  auto key = [](const Varbind& vb, std::string_view col, NbrKey& k) {
    return snmp::extractV3NbrIndex(vb.Name, col, k.ifIndex, k.instId, k.routerID);
  };
  // Each callback writes only its own map, so the parallel walks need no lock here.
  std::vector<snmp::walkTask> tasks;
  tasks.push_back({std::string(kOspfv3NbrAddress), [&](const Varbind& vb) -> Status {
                     NbrKey k;
                     if (key(vb, kOspfv3NbrAddress, k)) addrs[k] = snmp::ipFromSNMP(vb.Val);
                     return Ok();
                   }});
  tasks.push_back({std::string(kOspfv3NbrState), [&](const Varbind& vb) -> Status {
                     NbrKey k;
                     if (key(vb, kOspfv3NbrState, k)) states[k] = snmp::snmpInt(vb.Val);
                     return Ok();
                   }});
  (void)snmp::doParallelWalk(ctx, c, tasks);
  std::vector<DiscoveredNeighbor> out;
  for (const auto& [k, addr] : addrs) {
    DiscoveredNeighbor n;
    n.RouterID = k.routerID;
    n.IPAddress = addr;
    if (auto it = states.find(k); it != states.end()) n.State = it->second;
    if (auto it = if_areas.find(k.ifIndex); it != if_areas.end()) n.AreaID = it->second;
    // A router seen over several links keeps one entry. Keys are sorted by ifIndex first, so the
    // highest wins: seen on 3 and 7, it maps to 7.
    nbr_if[k.routerID] = k.ifIndex;
    out.push_back(std::move(n));
  }
  return out;
}

// The 16 address bytes of an ipAddressTable row under `root` with `parts` index parts.
bool AddressOfRow(std::string_view name, std::string_view root, size_t parts, uint8_t (&addr)[16]) {
  // The character after the root must be a dot, or root 1.2.3 would also accept a name under
  // 1.2.34. Something must follow that dot as well.
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '.') return false;
  std::string_view rest = name.substr(root.size() + 1);
  size_t n = 0;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // Only the first 16 parts are address bytes. Later ones, such as the four extra parts of a
    // zoned row, are counted but not parsed.
    if (n < 16) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      // The whole part has to be a number from 0 to 255: an empty part, "12x" and "256" all reject
      // the row.
      if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
      addr[n] = static_cast<uint8_t>(v);
    }
    ++n;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The count must match exactly. On false, addr may be partly filled, so callers use it only
  // after true.
  return n == parts;
}

// Picks one address per interface. The first global address offered stays; a link-local one is
// held only until a global one arrives. With fe80::1, then 2001:db8::1, then 2001:db8::2, the
// result is 2001:db8::1.
std::map<int, std::string> discoverIPv6Addresses(const Context& ctx, SNMPClient& c, const lg::Logger& log) {
  std::mutex mu;
  std::map<int, std::pair<std::string, bool>> got;  // address, link-local
  auto offer = [&](const uint8_t (&a)[16], int64_t if_index) {
    if (if_index <= 0) return;
    static constexpr uint8_t kZero[16] = {};
    uint8_t loop[16] = {};
    loop[15] = 1;
    // The unspecified address :: and the loopback ::1 do not identify an interface to other
    // routers.
    if (std::equal(a, a + 16, kZero) || std::equal(a, a + 16, loop)) return;
    // Tests for fe80::/10, where only the top two bits of the second byte count: febf:: matches,
    // fec0:: does not.
    bool ll = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    snmp::client::Value v = std::string(reinterpret_cast<const char*>(a), 16);
    // Both walks offer into the same map and may run at once, so lookup and update must happen
    // under one lock.
    std::lock_guard lock(mu);
    auto it = got.find(static_cast<int>(if_index));
    if (it == got.end()) {
      got[static_cast<int>(if_index)] = {snmp::ipFromSNMP(v), ll};
    } else if (it->second.second && !ll) {
      it->second = {snmp::ipFromSNMP(v), false};
    }
  };
  std::vector<snmp::walkTask> tasks;
  tasks.push_back({std::string(kIPAddressIfIndexV6), [&](const Varbind& vb) -> Status {
                     uint8_t a[16];
                     if (AddressOfRow(vb.Name, kIPAddressIfIndexV6, 16, a)) offer(a, snmp::snmpInt(vb.Val));
                     return Ok();
                   }});
  tasks.push_back({std::string(kIPAddressIfIndexV6Zoned), [&](const Varbind& vb) -> Status {
                     uint8_t a[16];
                     if (AddressOfRow(vb.Name, kIPAddressIfIndexV6Zoned, 20, a)) offer(a, snmp::snmpInt(vb.Val));
                     return Ok();
                   }});
  (void)snmp::doParallelWalk(ctx, c, tasks);
  std::map<int, std::string> out;
  int global = 0, ll = 0;
  for (auto& [idx, v] : got) {
    out[idx] = v.first;
    (v.second ? ll : global)++;
  }
  if (!out.empty()) {
    log.Debug("IPv6 addresses discovered from ipAddressTable",
              {lg::Int("total", out.size()), lg::Int("global", global), lg::Int("link_local", ll)});
  }
  return out;
}

// Looks only at the two scope bits of the LS type. 0x2001 gives 0x2000 (area) and 0x0008 gives 0
// (link-local), both accepted; 0x4005 gives 0x4000 (AS) and is refused.
bool isV3AreaScopeLSA(uint16_t type) {
  uint16_t scope = type & 0x6000;
  return scope == 0x2000 || scope == 0;
}

// Fills the databases from the area table, in one walk over everything or in one walk per scoped
// area. Returns the number of LSAs that Install accepted, also tallied by area. Truncation is not
// an error: what was read stays, and the affected areas are flagged in res.
int64_t discoverV3AreaLSDB(const Context& ctx, SNMPClient& c, V3Map& dbs, const std::vector<std::string>& scoped,
                           snmp::WalkTuning* tuning, OSPFDiscoveryResult& res, const lg::Logger& log) {
  // The row callback dereferences this optional unchecked, so it must hold a map before any walk
  // starts.
  if (!res.AreaLSACounts) res.AreaLSACounts.emplace();
  int64_t count = 0;
  const std::string col(kOspfv3AreaLsdbAdvertisement);
  auto row = [&](const Varbind& vb) -> Status {
    std::string area;
    uint16_t type = 0;
    if (!snmp::extractV3AreaLsdbIndex(vb.Name, col, area, type)) return Ok();
    auto bytes = snmp::snmpBytes(vb.Val);
    if (bytes.empty() || !isV3AreaScopeLSA(type)) return Ok();
    if (V3DB(dbs, area, log).Install(AsBytes(bytes))) {
      ++count;
      ++(*res.AreaLSACounts)[area];
    }
    return Ok();
  };
  if (scoped.empty()) {
    auto out = snmp::walk(tuning, ctx, c, col, kV3AreaAllKey, row, log);
    if (out.Truncated) {
      // One walk covers all areas, so a cut-off cannot be pinned to one of them and every
      // discovered area is flagged.
      for (const auto& a : res.Areas) res.LSDBTruncatedAreas[a] = true;
      log.Warn("OSPFv3 area LSDB walk TRUNCATED even after the repetition ladder",
               {lg::String("error", out.Err ? out.Err->message() : ""), lg::Int("lsas_so_far", count),
                lg::Int("backoffs", out.Halvings)});
    }
  } else {
    for (const auto& a : scoped) {
      auto out = snmp::walk(tuning, ctx, c, fmt::format("{}.{}", col, snmp::ipToUint32(a)), a, row, log);
      if (out.Truncated) {
        res.LSDBTruncatedAreas[a] = true;
        log.Warn("scoped v3 area LSDB walk TRUNCATED even after the repetition ladder — publishing with the "
                 "incomplete-LSDB caveat",
                 {lg::String("error", out.Err ? out.Err->message() : ""), lg::String("area", a),
                  lg::Int("lsas_so_far", count), lg::Int("backoffs", out.Halvings)});
      }
    }
  }
  return count;
}

int64_t discoverV3AsLSDB(const Context& ctx, SNMPClient& c, V3Map& dbs, snmp::WalkTuning* tuning,
                         OSPFDiscoveryResult& res, const lg::Logger& log) {
  // LSAs are collected first and installed later, because the target areas are known only after
  // the second walk.
  std::vector<std::vector<uint8_t>> lsas;
  auto out = snmp::walk(tuning, ctx, c, std::string(kOspfv3AsLsdbAdvertisement), kV3ASKey,
                        [&](const Varbind& vb) -> Status {
                          auto b = snmp::snmpBytes(vb.Val);
                          if (b.size() >= ospf::kLSAHeaderLength) lsas.emplace_back(b.begin(), b.end());
                          return Ok();
                        },
                        log);
  if (out.Truncated) {
    for (const auto& a : res.Areas) res.LSDBTruncatedAreas[a] = true;
    log.Warn("OSPFv3 AS LSDB walk TRUNCATED even after the repetition ladder",
             {lg::String("error", out.Err ? out.Err->message() : ""), lg::Int("backoffs", out.Halvings)});
  }
  if (lsas.empty()) return 0;
  std::set<std::string> marked;
  auto st = c.BulkWalk(ctx, std::string(kOspfv3AreaImportAsExtern), [&](const Varbind& vb) -> Status {
    std::string a;
    if (!snmp::extractV3AreaFromOID(vb.Name, kOspfv3AreaImportAsExtern, a)) return Ok();
    auto v = snmp::snmpInt(vb.Val);
    // Areas reading 2 or 3 get no externals. An area with another value or no row is not marked
    // and does get them, also when this walk fails early.
    if (v == 2 || v == 3) marked.insert(a);
    return Ok();
  });
  if (!st) {
    log.Debug("ospfv3AreaImportAsExtern walk failed; installing externals into all areas", {lg::Err(st.error())});
  }
  std::vector<ospf::v3::LSDB*> targets;
  for (auto& [a, db] : dbs) {
    if (!marked.contains(a)) targets.push_back(db.get());
  }
  // With no database yet, or with every area marked, the LSAs go to the backbone database instead
  // of being dropped.
  if (targets.empty()) targets.push_back(&V3DB(dbs, "0.0.0.0", log));
  int64_t n = 0;
  for (const auto& lsa : lsas) {
    bool any = false;
    // Install must stand left of ||; the other way round, the first success would skip the
    // remaining databases.
    for (auto* db : targets) any = db->Install(lsa) || any;
    // Counts an LSA once however many areas took it: three LSAs installed into two areas add 3,
    // not 6.
    if (any) ++n;
  }
  return n;
}

// Link rows are indexed by interface, not by area, so the area is looked up in if_areas, with the
// backbone as default. The scope filter therefore runs here on each row. A failed walk is only
// logged, and LSAs already installed stay.
int64_t discoverV3LinkLSDB(const Context& ctx, SNMPClient& c, V3Map& dbs, const std::map<int, std::string>& if_areas,
                           const std::vector<std::string>& scoped, const lg::Logger& log) {
  int64_t n = 0;
  auto st = c.BulkWalk(ctx, std::string(kOspfv3LinkLsdbAdvertisement), [&](const Varbind& vb) -> Status {
    int idx = 0;
    uint32_t type = 0;
    if (!snmp::extractV3LinkLsdbIndex(vb.Name, kOspfv3LinkLsdbAdvertisement, idx, type)) return Ok();
    auto b = snmp::snmpBytes(vb.Val);
    if (b.empty()) return Ok();
    std::string area = "0.0.0.0";
    if (auto it = if_areas.find(idx); it != if_areas.end()) area = it->second;
    if (!scoped.empty() && std::find(scoped.begin(), scoped.end(), area) == scoped.end()) return Ok();
    if (V3DB(dbs, area, log).Install(AsBytes(b))) ++n;
    return Ok();
  });
  if (!st) {
    log.Debug("OSPFv3 link LSDB BulkWalk interrupted (may not be supported)",
              {lg::Err(st.error()), lg::Int("lsas_so_far", n)});
  }
  if (n > 0) log.Debug("OSPFv3 Link-LSAs discovered", {lg::Int("link_lsas", n)});
  return n;
}

// Last resort when no LSA was installed: builds a minimal Router-LSA for the polled router in each
// area and for each neighbour with a known area. Two areas and three neighbours, one without an
// area, give at most four LSAs.
int64_t discoverV3LSDBMetadataOnly(V3Map& dbs, const OSPFDiscoveryResult& res, const lg::Logger& log) {
  log.Warn("ospfv3AreaLsdbAdvertisement not available, falling back to metadata-only discovery");
  int64_t n = 0;
  for (const auto& a : res.Areas) {
    auto lsa = buildMinimalV3RouterLSA(res.RouterID);
    if (!lsa.empty() && V3DB(dbs, a, log).Install(lsa)) ++n;
  }
  for (const auto& nb : res.Neighbors) {
    if (nb.AreaID.empty()) continue;
    auto lsa = buildMinimalV3RouterLSA(nb.RouterID);
    if (!lsa.empty() && V3DB(dbs, nb.AreaID, log).Install(lsa)) ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> discoverV3Areas(const Context& ctx, SNMPClient& c, const lg::Logger& log) {
  std::vector<std::string> areas;
  (void)c.BulkWalk(ctx, std::string(kOspfv3AreaSPFRuns), [&](const Varbind& vb) -> Status {
    std::string a;
    if (snmp::extractV3AreaFromOID(vb.Name, kOspfv3AreaSPFRuns, a)) areas.push_back(a);
    return Ok();
  });
  return areas;
}

Result<OSPFDiscoveryResult> DiscoverOSPFv3Tuned(const Context& ctx, SNMPClient& c, snmp::WalkTuning* tuning,
                                                const std::vector<std::string>& scoped, const lg::Logger& log) {
  OSPFDiscoveryResult res;
  auto pkt = c.Get(ctx, {std::string(kOspfv3RouterID), std::string(kOspfv3AreaBdrRtrStatus),
                         std::string(kOspfv3ASBdrRtrStatus)});
  if (!pkt) return FailWrap(pkt.error(), "get OSPFv3 scalars");
  for (const auto& vb : pkt->Variables) {
    // Objects the agent lacks are skipped, so their fields keep their defaults and a missing
    // router ID is caught below.
    if (vb.Type == snmp::client::ber::kNoSuchObject || vb.Type == snmp::client::ber::kNoSuchInstance) continue;
    // Matching on the suffix works whether or not the agent's names begin with a dot.
    if (vb.Name.ends_with(".191.1.1.1.0")) res.RouterID = snmp::snmpUint32ToIP(vb.Val);
    if (vb.Name.ends_with(".191.1.1.4.0")) res.IsABR = snmp::snmpBool(vb.Val);
    if (vb.Name.ends_with(".191.1.1.5.0")) res.IsASBR = snmp::snmpBool(vb.Val);
  }
  if (res.RouterID.empty()) return Fail(Code::kNotFound, "router does not support OSPFv3-MIB (no ospfv3RouterId)");
  log.Debug("OSPFv3 router identified",
            {lg::String("router_id", res.RouterID), lg::Bool("abr", res.IsABR), lg::Bool("asbr", res.IsASBR)});
  // The discovery steps mostly swallow walk errors, so cancellation has to be checked between
  // them; otherwise a cancelled run would carry on with partial data.
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  res.Areas = discoverV3Areas(ctx, c, log);
  log.Debug("OSPFv3 areas discovered", {lg::String("areas", JoinList(res.Areas))});
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  auto if_areas = discoverV3IfAreas(ctx, c);
  res.NbrIfIndexMap.emplace();
  res.Neighbors = discoverV3Neighbors(ctx, c, if_areas, *res.NbrIfIndexMap);
  log.Debug("OSPFv3 neighbors discovered", {lg::Int("neighbors", res.Neighbors.size())});
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  res.IfIPv6Map = discoverIPv6Addresses(ctx, c, log);
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  V3Map dbs;
  int64_t n = discoverV3AreaLSDB(ctx, c, dbs, scoped, tuning, res, log);
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  n += discoverV3AsLSDB(ctx, c, dbs, tuning, res, log);
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  n += discoverV3LinkLSDB(ctx, c, dbs, if_areas, scoped, log);
  if (n == 0) n = discoverV3LSDBMetadataOnly(dbs, res, log);
  // Gives every discovered area a database, possibly empty, including areas outside the requested
  // scope.
  for (const auto& a : res.Areas) V3DB(dbs, a, log);
  if (scoped.empty()) {
    log.Info("OSPFv3 discovery complete", {lg::String("router_id", res.RouterID), lg::Int("areas", res.Areas.size()),
                                           lg::Int("neighbors", res.Neighbors.size()), lg::Int("lsas", n)});
  } else {
    log.Info("OSPFv3 discovery complete",
             {lg::String("router_id", res.RouterID), lg::Int("areas", res.Areas.size()),
              lg::Int("neighbors", res.Neighbors.size()), lg::Int("lsas", n),
              lg::String("scoped_areas", JoinList(scoped))});
  }
  // Ownership moves to the result here and leaves null pointers in dbs, so this must be its last
  // use.
  for (auto& [area, db] : dbs) res.AreaLSDBs[area] = std::make_shared<v3LSDB>(std::move(db));
  return res;
}

Result<OSPFDiscoveryResult> DiscoverOSPFv3(const Context& ctx, SNMPClient& c, const std::vector<std::string>& scoped,
                                           const lg::Logger& log) {
  return DiscoverOSPFv3Tuned(ctx, c, nullptr, scoped, log);
}

}  // namespace lantix::ospfsnmp
