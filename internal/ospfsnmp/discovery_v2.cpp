#include <fmt/format.h>

#include <set>

#include "internal/ospf/fletcher.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/ospfsnmp/internal.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/parallel.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"

namespace lantix::ospfsnmp {

using snmp::client::SNMPClient;
using snmp::client::Varbind;
namespace lg = logging;

size_t v2LSDB::Count() const { return db->Count(); }
std::vector<topology::ABRInfo> v2LSDB::ExtractABRs() const { return topology::ExtractABRs(*db); }
topology::Topology v2LSDB::ExtractTopology(std::string_view area_id) const {
  return topology::ExtractTopology(*db, area_id);
}
size_t v3LSDB::Count() const { return db->Count(); }
std::vector<topology::ABRInfo> v3LSDB::ExtractABRs() const { return topology::ExtractABRsV3(*db); }
topology::Topology v3LSDB::ExtractTopology(std::string_view area_id) const {
  return topology::ExtractTopologyV3(*db, area_id);
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

namespace {

using V2Map = std::map<std::string, std::unique_ptr<ospf::v2::LSDB>>;

ospf::v2::LSDB& V2DB(V2Map& dbs, const std::string& area, const lg::Logger& log) {
  auto& db = dbs[area];
  if (!db) db = ospf::v2::NewLSDB(log.With({lg::String("area", area)}));
  return *db;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::map<std::string, std::string> discoverIfAreas(const Context& ctx, SNMPClient& c) {
  std::map<std::string, std::string> out;
  (void)c.BulkWalk(ctx, std::string(kOspfIfAreaID), [&](const Varbind& vb) -> Status {
    std::string addr;
    int idx = 0;
    if (!snmp::extractIfIndex4(vb.Name, kOspfIfAreaID, addr, idx)) return Ok();
    std::string area = snmp::ipFromSNMP(vb.Val);
    if (!area.empty()) out[addr] = area;
    return Ok();
  });
  return out;
}

std::vector<DiscoveredNeighbor> discoverNeighbors(const Context& ctx, SNMPClient& c,
                                                  const std::map<std::string, std::string>& if_areas) {
  std::map<std::string, std::string> ids;
  std::map<std::string, int64_t> states;
  std::vector<snmp::walkTask> tasks;
  tasks.push_back({std::string(kOspfNbrRtrID), [&](const Varbind& vb) -> Status {
                     std::string addr;
                     int idx = 0;
                     if (snmp::extractNbrIndex(vb.Name, kOspfNbrRtrID, addr, idx)) {
                       ids[fmt::format("{}.{}", addr, idx)] = snmp::ipFromSNMP(vb.Val);
                     }
                     return Ok();
                   }});
  tasks.push_back({std::string(kOspfNbrState), [&](const Varbind& vb) -> Status {
                     std::string addr;
                     int idx = 0;
                     if (snmp::extractNbrIndex(vb.Name, kOspfNbrState, addr, idx)) {
                       states[fmt::format("{}.{}", addr, idx)] = snmp::snmpInt(vb.Val);
                     }
                     return Ok();
                   }});
  (void)snmp::doParallelWalk(ctx, c, tasks);
  std::vector<DiscoveredNeighbor> out;
  for (const auto& [key, rid] : ids) {
    DiscoveredNeighbor n;
    n.RouterID = rid;
    n.IPAddress = key.substr(0, key.rfind('.'));
    if (auto it = states.find(key); it != states.end()) n.State = it->second;
    if (auto it = if_areas.find(n.IPAddress); it != if_areas.end()) n.AreaID = it->second;
    out.push_back(std::move(n));
  }
  return out;
}

int64_t discoverLSDBMetadataOnly(const Context& ctx, SNMPClient& c, V2Map& dbs, const lg::Logger& log) {
  log.Warn("ospfLsdbAdvertisement not available, falling back to metadata-only discovery");
  struct Entry {
    std::string area;
    int type;
    std::string lsid, adv;
  };
  std::vector<Entry> rows;
  (void)c.BulkWalk(ctx, std::string(kOspfLsdbType), [&](const Varbind& vb) -> Status {
    Entry e;
    if (snmp::extractLsdbIndex(vb.Name, kOspfLsdbType, e.area, e.type, e.lsid, e.adv)) rows.push_back(std::move(e));
    return Ok();
  });
  int64_t n = 0;
  for (const auto& e : rows) {
    if (e.type != 1) continue;
    auto lsa = buildMinimalRouterLSA(e.adv);
    if (lsa.empty()) continue;
    if (V2DB(dbs, e.area, log).Install(lsa)) ++n;
  }
  return n;
}

bool StubOrNSSA(const std::map<std::string, std::string>& types, const std::string& area) {
  auto it = types.find(area);
  return it != types.end() && (it->second == "stub" || it->second == "nssa");
}

int64_t discoverLSDB(const Context& ctx, SNMPClient& c, V2Map& dbs, snmp::WalkTuning* tuning,
                     OSPFDiscoveryResult& res, const std::vector<std::string>& scoped, const lg::Logger& log) {
  int64_t count = 0;
  std::map<std::string, int64_t> dropped;
  const std::string col(kOspfLsdbAdvertisement);
  auto row = [&](const Varbind& vb) -> Status {
    std::string area, lsid, adv;
    int type = 0;
    if (!snmp::extractLsdbIndex(vb.Name, col, area, type, lsid, adv)) return Ok();
    auto bytes = snmp::snmpBytes(vb.Val);
    if (bytes.empty() || type < 1 || type > 7) return Ok();
    if (type == 5 && StubOrNSSA(res.AreaTypes, area)) {
      ++dropped[area];
      return Ok();
    }
    if (V2DB(dbs, area, log).Install(AsBytes(bytes))) {
      ++count;
      if (!res.AreaLSACounts) res.AreaLSACounts.emplace();
      ++(*res.AreaLSACounts)[area];
    }
    return Ok();
  };
  if (scoped.empty()) {
    auto out = snmp::walk(tuning, ctx, c, col, kV2AreaAllKey, row, log);
    if (out.Truncated) {
      for (const auto& a : res.Areas) res.LSDBTruncatedAreas[a] = true;
      log.Warn("LSDB walk TRUNCATED even after the repetition ladder — snapshot incomplete",
               {lg::String("error", out.Err ? out.Err->message() : ""), lg::Int("lsas_so_far", count),
                lg::Int("backoffs", out.Halvings)});
    }
  } else {
    for (const auto& a : scoped) {
      auto out = snmp::walk(tuning, ctx, c, col + "." + a, a, row, log);
      if (out.Truncated) {
        res.LSDBTruncatedAreas[a] = true;
        log.Warn("scoped LSDB walk TRUNCATED even after the repetition ladder — publishing with the incomplete-LSDB "
                 "caveat",
                 {lg::String("error", out.Err ? out.Err->message() : ""), lg::String("area", a),
                  lg::Int("lsas_so_far", count), lg::Int("backoffs", out.Halvings)});
      }
    }
  }
  for (const auto& [area, n] : dropped) {
    log.Info("agent listed type-5 LSAs under a stub/NSSA area — protocol-impossible rows dropped",
             {lg::String("area", area), lg::String("area_type", res.AreaTypes[area]), lg::Int("dropped", n)});
  }
  res.DroppedExternalRows = dropped;
  if (count == 0 && scoped.empty()) count = discoverLSDBMetadataOnly(ctx, c, dbs, log);

  // AS-External LSAs live in ospfExtLsdbTable (index type.lsid.router); they belong to
  // every area that is neither stub nor NSSA.
  std::vector<std::vector<uint8_t>> externals;
  auto ext = snmp::walk(tuning, ctx, c, std::string(kOspfExtLsdbAdvertisement), kV2ExtKey,
                        [&](const Varbind& vb) -> Status {
                          auto bytes = snmp::snmpBytes(vb.Val);
                          if (bytes.size() >= ospf::kLSAHeaderLength) externals.emplace_back(bytes.begin(), bytes.end());
                          return Ok();
                        },
                        log);
  std::vector<std::string> targets;
  std::set<std::string> seen;
  auto offer = [&](const std::string& a) {
    if (seen.insert(a).second && !StubOrNSSA(res.AreaTypes, a)) targets.push_back(a);
  };
  if (scoped.empty()) {
    for (const auto& a : res.Areas) offer(a);
    for (const auto& [a, _] : dbs) offer(a);
  } else {
    for (const auto& a : scoped) offer(a);
  }
  if (ext.Truncated) {
    for (const auto& a : targets) res.LSDBTruncatedAreas[a] = true;
    log.Warn("OSPF external LSDB walk TRUNCATED even after the repetition ladder",
             {lg::String("error", ext.Err ? ext.Err->message() : ""), lg::Int("backoffs", ext.Halvings)});
  }
  if (!externals.empty() && targets.empty() && scoped.empty()) targets.push_back("0.0.0.0");
  for (const auto& lsa : externals) {
    bool any = false;
    for (const auto& a : targets) any = V2DB(dbs, a, log).Install(lsa) || any;
    if (any) ++count;
  }
  for (const auto& a : res.Areas) V2DB(dbs, a, log);
  return count;
}

}  // namespace

std::pair<std::vector<std::string>, std::map<std::string, std::string>> discoverAreas(const Context& ctx,
                                                                                       SNMPClient& c,
                                                                                       const lg::Logger& log) {
  std::vector<std::string> areas;
  std::map<std::string, std::string> types;
  (void)c.BulkWalk(ctx, std::string(kOspfAreaID), [&](const Varbind& vb) -> Status {
    std::string a;
    if (snmp::extractAreaFromOID(vb.Name, kOspfAreaID, a)) areas.push_back(a);
    return Ok();
  });
  (void)c.BulkWalk(ctx, std::string(kOspfImportAsExtern), [&](const Varbind& vb) -> Status {
    std::string a;
    if (!snmp::extractAreaFromOID(vb.Name, kOspfImportAsExtern, a)) return Ok();
    switch (snmp::snmpInt(vb.Val)) {
      case 1: types[a] = "normal"; break;
      case 2: types[a] = "stub"; break;
      case 3: types[a] = "nssa"; break;
      default: break;
    }
    return Ok();
  });
  return {areas, types};
}

std::vector<uint8_t> buildMinimalRouterLSA(std::string_view router_id) {
  uint32_t rid = snmp::ipToUint32(router_id);
  if (rid == 0) return {};
  std::vector<uint8_t> b(24, 0);
  Put16(b, 0, 1);
  b[2] = 0x02;
  b[3] = 1;
  Put32(b, 4, rid);
  Put32(b, 8, rid);
  Put32(b, 12, 0x80000001);
  Put16(b, 18, 24);
  Put16(b, 16, ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset));
  return b;
}

std::vector<uint8_t> buildMinimalV3RouterLSA(std::string_view router_id) {
  uint32_t rid = snmp::ipToUint32(router_id);
  if (rid == 0) return {};
  std::vector<uint8_t> b(24, 0);
  Put16(b, 0, 1);
  Put16(b, 2, 0x2001);
  Put32(b, 8, rid);
  Put32(b, 12, 0x80000001);
  Put16(b, 18, 24);
  Put16(b, 16, ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset));
  return b;
}

Result<OSPFDiscoveryResult> DiscoverOSPFTuned(const Context& ctx, SNMPClient& c, snmp::WalkTuning* tuning,
                                              const std::vector<std::string>& scoped, const lg::Logger& log) {
  OSPFDiscoveryResult res;
  auto pkt = c.Get(ctx, {std::string(kOspfRouterID), std::string(kOspfAreaBdrRtrStatus),
                         std::string(kOspfASBdrRtrStatus)});
  if (!pkt) return FailWrap(pkt.error(), "get OSPF scalars");
  for (const auto& vb : pkt->Variables) {
    if (vb.Type == snmp::client::ber::kNoSuchObject || vb.Type == snmp::client::ber::kNoSuchInstance) continue;
    if (vb.Name.ends_with(".14.1.1.0")) res.RouterID = snmp::ipFromSNMP(vb.Val);
    if (vb.Name.ends_with(".14.1.4.0")) res.IsABR = snmp::snmpBool(vb.Val);
    if (vb.Name.ends_with(".14.1.5.0")) res.IsASBR = snmp::snmpBool(vb.Val);
  }
  if (res.RouterID.empty()) return Fail(Code::kNotFound, "router does not support OSPF-MIB (no ospfRouterId)");
  log.Debug("OSPF router identified",
            {lg::String("router_id", res.RouterID), lg::Bool("abr", res.IsABR), lg::Bool("asbr", res.IsASBR)});
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  std::tie(res.Areas, res.AreaTypes) = discoverAreas(ctx, c, log);
  log.Debug("OSPF areas discovered", {lg::String("areas", JoinList(res.Areas))});
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  auto if_areas = discoverIfAreas(ctx, c);
  res.Neighbors = discoverNeighbors(ctx, c, if_areas);
  log.Debug("OSPF neighbors discovered", {lg::Int("neighbors", res.Neighbors.size())});
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  V2Map dbs;
  int64_t n = discoverLSDB(ctx, c, dbs, tuning, res, scoped, log);
  if (scoped.empty()) {
    log.Info("OSPF discovery complete", {lg::String("router_id", res.RouterID), lg::Int("areas", res.Areas.size()),
                                         lg::Int("neighbors", res.Neighbors.size()), lg::Int("lsas", n)});
  } else {
    log.Info("OSPF discovery complete",
             {lg::String("router_id", res.RouterID), lg::Int("areas", res.Areas.size()),
              lg::Int("neighbors", res.Neighbors.size()), lg::Int("lsas", n),
              lg::String("scoped_areas", JoinList(scoped))});
  }
  for (auto& [area, db] : dbs) res.AreaLSDBs[area] = std::make_shared<v2LSDB>(std::move(db));
  return res;
}

Result<OSPFDiscoveryResult> DiscoverOSPF(const Context& ctx, SNMPClient& c, const std::vector<std::string>& scoped,
                                         const lg::Logger& log) {
  return DiscoverOSPFTuned(ctx, c, nullptr, scoped, log);
}

}  // namespace lantix::ospfsnmp
