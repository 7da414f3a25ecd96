/*
 * Reads a router's IS-IS tables over SNMP and joins them into one ISISDiscoveryResult.
 * DiscoverISIS fetches the system scalars first, then walks table after table in a fixed order,
 * because circuit levels and adjacency addresses attach to rows found earlier. A missing system
 * ID, a reported admin state other than 1 or a finished context aborts it, while a failed table
 * walk merely leaves that part incomplete. isisCheckSpfRuns and adjacencyFingerprint are the
 * lighter counterpart: they read just enough to tell whether the topology may have changed.
 */
#include "internal/isissnmp/discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/snmp/parallel.h"

namespace lantix::isissnmp {

namespace lg = logging;
using snmp::client::SNMPClient;
using snmp::client::Value;
using snmp::client::Varbind;
namespace ber = snmp::client::ber;

namespace {

Status walkAlone(const Context& ctx, SNMPClient& c, const std::string& root,
                 const std::function<void(const Varbind&)>& fn) {
  return c.BulkWalk(ctx, root, [&](const Varbind& vb) -> Status {
    fn(vb);
    return Ok();
  });
}

snmp::walkTask task(std::string oid, std::function<void(const Varbind&)> fn) {
  return snmp::walkTask{std::move(oid), [fn = std::move(fn)](const Varbind& vb) -> Status {
                          fn(vb);
                          return Ok();
                        }};
}

// These types mark a varbind with no object behind it inside an otherwise successful reply, so
// they must be tested before the value is used.
bool isException(uint8_t t) { return t == ber::kNoSuchObject || t == ber::kNoSuchInstance || t == ber::kEndOfMibView; }

// FNV-1a over the fields, with separators so that fields cannot run together.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    // The 0xff mixed in after each field keeps "1","23" and "12","3" apart, which would otherwise
    // feed the same bytes.
    h = (h ^ 0xff) * 1099511628211ull;
  }
  void add(int64_t v) { add(std::to_string(v)); }
};

}  // namespace

// The returned reference outlives the lock. That works because std::map does not move its nodes on
// insertion, so rows added by other walks leave it valid; writing through it still needs mu.
ISISCircuit& getOrCreateCircuit(std::mutex& mu, std::map<int, ISISCircuit>& circuits, int index) {
  std::lock_guard lock(mu);
  auto [it, fresh] = circuits.try_emplace(index);
  if (fresh) it->second.Index = index;
  return it->second;
}

// The address is taken from the row's index, not its value. The walk's error is ignored, so the
// caller gets whatever was read up to then, possibly nothing.
std::vector<std::string> discoverISISAreaAddresses(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                                                   const lg::Logger&) {
  std::vector<std::string> out;
  const std::string col = isisColumnOID(ois.ManAreaAddr, 2);
  (void)walkAlone(ctx, c, col, [&](const Varbind& vb) {
    std::string bytes;
    if (extractIsisManAreaAddr(vb.Name, col, bytes) && !bytes.empty()) out.push_back(FormatAreaAddress(bytes));
  });
  return out;
}

std::vector<ISISCircuit> discoverISISCircuits(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                                              const lg::Logger&) {
  std::mutex mu;
  std::map<int, ISISCircuit> m;
  auto col = [&](int n) { return isisColumnOID(ois.CircTable, n); };
  auto on = [&](int n, std::function<void(ISISCircuit&, const Value&)> set) {
    std::string oid = col(n);
    // oid and set are copied because they vanish when on returns, while the walks run later. mu
    // and m belong to the enclosing function and last until the walks are over.
    return task(oid, [&, oid, set](const Varbind& vb) {
      int ci = 0;
      if (!extractIsisCircIndex(vb.Name, oid, ci)) return;
      ISISCircuit& rec = getOrCreateCircuit(mu, m, ci);
      // Taken after getOrCreateCircuit has released mu; std::mutex is not recursive, so holding it
      // across that call would deadlock.
      std::lock_guard lock(mu);
      set(rec, vb.Val);
    });
  };
  std::vector<snmp::walkTask> tasks = {
      on(ois.ColCircIfIndex, [](ISISCircuit& r, const Value& v) { r.IfIndex = static_cast<int>(snmp::snmpInt(v)); }),
      on(ois.ColCircType,
         [](ISISCircuit& r, const Value& v) {
           r.RawType = static_cast<int>(snmp::snmpInt(v));
           r.Type = isisCircTypeName(r.RawType);
         }),
      on(ois.ColCircLevelType, [](ISISCircuit& r, const Value& v) { r.LevelType = isisLevelName(snmp::snmpInt(v)); }),
      on(ois.ColCircAdmin, [](ISISCircuit& r, const Value& v) { r.AdminState = static_cast<int>(snmp::snmpInt(v)); }),
      on(ois.ColCircPassive, [](ISISCircuit& r, const Value& v) { r.Passive = snmp::snmpBool(v); }),
  };
  (void)snmp::doParallelWalk(ctx, c, tasks);
  std::vector<ISISCircuit> out;
  out.reserve(m.size());
  // Map order makes the result ascend by circuit index, whichever walk delivered its rows first.
  for (auto& [_, r] : m) out.push_back(std::move(r));
  return out;
}

// Adds per-level metrics and hello settings to circuits already discovered. byIndex holds pointers
// into the vector, so circuits must not grow or be reordered while this runs.
void enrichISISCircuitLevels(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                             std::vector<ISISCircuit>& circuits) {
  if (circuits.empty()) return;
  std::map<int, ISISCircuit*> byIndex;
  for (auto& ci : circuits) {
    ci.Metrics.clear(), ci.HelloTimers.clear(), ci.HelloMult.clear();
    byIndex[ci.Index] = &ci;
  }
  std::mutex mu;
  // Default and wide metrics are gathered apart and merged after the walks, so the result does not
  // depend on which column arrives first.
  std::map<std::pair<int, int>, uint32_t> def, wide;
  auto on = [&](int n, std::function<void(int, int, const Value&)> set) {
    std::string oid = isisColumnOID(ois.CircLevelTable, n);
    return task(oid, [&, oid, set](const Varbind& vb) {
      int ci = 0, lv = 0;
      if (!extractIsisCircLevelIndex(vb.Name, oid, ci, lv)) return;
      std::lock_guard lock(mu);
      // Skips levels of unknown circuits. Without this, byIndex[ci] would insert a null pointer
      // that the hello setters and the merge below then dereference.
      if (!byIndex.contains(ci)) return;
      set(ci, lv, vb.Val);
    });
  };
  std::vector<snmp::walkTask> tasks = {
      on(2, [&](int ci, int lv, const Value& v) { def[{ci, lv}] = static_cast<uint32_t>(snmp::snmpInt(v)); }),
      on(3, [&](int ci, int lv, const Value& v) { wide[{ci, lv}] = static_cast<uint32_t>(snmp::snmpInt(v)); }),
      on(9, [&](int ci, int lv, const Value& v) { byIndex[ci]->HelloTimers[lv] = static_cast<int>(snmp::snmpInt(v)); }),
      on(8, [&](int ci, int lv, const Value& v) { byIndex[ci]->HelloMult[lv] = static_cast<int>(snmp::snmpInt(v)); }),
  };
  (void)snmp::doParallelWalk(ctx, c, tasks);
  for (const auto& [k, v] : def) byIndex[k.first]->Metrics[k.second] = v;
  for (const auto& [k, v] : wide) {
    // A nonzero wide metric replaces the default one; zero counts as not set. Default 10 with wide
    // 40 gives 40, default 10 with wide 0 stays 10.
    if (v != 0) byIndex[k.first]->Metrics[k.second] = v;
  }
}

std::vector<ISISAdjacency> discoverISISAdjacencies(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                                                   const lg::Logger&) {
  std::mutex mu;
  std::map<std::pair<int, int>, ISISAdjacency> m;
  auto on = [&](int n, std::function<void(ISISAdjacency&, const Value&)> set) {
    std::string oid = isisColumnOID(ois.ISAdjTable, n);
    return task(oid, [&, oid, set](const Varbind& vb) {
      int ci = 0, ai = 0;
      if (!extractIsisAdjIndex(vb.Name, oid, ci, ai)) return;
      std::lock_guard lock(mu);
      // Whichever column reaches a row first creates it, so the indexes are filled in at that
      // moment.
      auto [it, fresh] = m.try_emplace({ci, ai});
      if (fresh) it->second.CircuitIndex = ci, it->second.AdjIndex = ai;
      set(it->second, vb.Val);
    });
  };
  std::vector<snmp::walkTask> tasks = {
      on(ois.ColAdjState,
         [](ISISAdjacency& a, const Value& v) {
           a.RawState = static_cast<int>(snmp::snmpInt(v));
           a.State = isisAdjStateName(a.RawState);
         }),
      on(ois.ColAdjNeighType,
         [](ISISAdjacency& a, const Value& v) {
           a.RawNeighType = static_cast<int>(snmp::snmpInt(v));
           a.NeighborType = isisLevelShortName(a.RawNeighType);
         }),
      on(ois.ColAdjNeighSysID, [](ISISAdjacency& a, const Value& v) { a.NeighborSysID = FormatSystemID(snmp::snmpBytes(v)); }),
      on(ois.ColAdjUsage,
         [](ISISAdjacency& a, const Value& v) {
           a.RawUsage = static_cast<int>(snmp::snmpInt(v));
           a.Usage = isisLevelName(a.RawUsage);
         }),
      on(ois.ColAdjHoldTimer, [](ISISAdjacency& a, const Value& v) { a.HoldTimer = static_cast<int>(snmp::snmpInt(v)); }),
  };
  (void)snmp::doParallelWalk(ctx, c, tasks);
  std::vector<ISISAdjacency> out;
  out.reserve(m.size());
  for (auto& [_, a] : m) out.push_back(std::move(a));  // the map's order is (circuit, adjacency)
  return out;
}

namespace {

// Appends values from a table that can hold several rows per adjacency. The third index part tells
// those rows apart but is not kept. Rows without a matching adjacency are dropped, so
// discoverISISAdjacencies has to run first.
void enrichAdj(const Context& ctx, SNMPClient& c, const std::string& col, ISISDiscoveryResult& res,
               const std::function<void(ISISAdjacency&, const Value&)>& add) {
  if (res.Adjacencies.empty()) return;
  std::map<std::pair<int, int>, size_t> pos;
  for (size_t i = 0; i < res.Adjacencies.size(); ++i) {
    pos[{res.Adjacencies[i].CircuitIndex, res.Adjacencies[i].AdjIndex}] = i;
  }
  (void)walkAlone(ctx, c, col, [&](const Varbind& vb) {
    int ci = 0, ai = 0, third = 0;
    if (!extractIsisAdjIPIndex(vb.Name, col, ci, ai, third)) return;
    auto it = pos.find({ci, ai});
    if (it == pos.end()) return;
    add(res.Adjacencies[it->second], vb.Val);
  });
}

}  // namespace

void enrichISISAdjIPAddresses(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, ISISDiscoveryResult& res) {
  const bool cisco = ois.IsCisco;
  enrichAdj(ctx, c, isisColumnOID(ois.ISAdjIPAddr, 3), res, [cisco](ISISAdjacency& a, const Value& v) {
    std::string ip = decodeISISInetAddress(snmp::snmpBytes(v), cisco);
    if (!ip.empty()) a.IPAddresses.push_back(std::move(ip));
  });
}

void enrichISISAdjAreaAddresses(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, ISISDiscoveryResult& res) {
  enrichAdj(ctx, c, isisColumnOID(ois.ISAdjAreaAddr, 2), res, [](ISISAdjacency& a, const Value& v) {
    // Here the area address is the column's value, unlike in discoverISISAreaAddresses, which
    // finds it in the index.
    auto b = snmp::snmpBytes(v);
    if (!b.empty()) a.AreaAddresses.push_back(FormatAreaAddress(b));
  });
}

// Fills hostnames and TE router IDs by system ID. The level in the index is dropped, so a system
// listed at both levels ends up with one entry, the last usable row winning.
void discoverISISRouters(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, ISISDiscoveryResult& res) {
  const std::string host = isisColumnOID(ois.RouterTable, 3), te = isisColumnOID(ois.RouterTable, 4);
  std::vector<snmp::walkTask> tasks = {
      task(host,
           [&](const Varbind& vb) {
             std::string id;
             int lv = 0;
             if (!extractIsisRouterIndex(vb.Name, host, id, lv)) return;
             std::string name(snmp::snmpBytes(vb.Val));
             auto b = name.find_first_not_of(" \t\r\n\v\f");
             // A blank name is skipped before substr, which throws when started at npos. For "  r3
             // " b is 2 and the last kept position is 3, so the length is 3 - 2 + 1 = 2, giving
             // "r3".
             if (b == std::string::npos) return;
             name = name.substr(b, name.find_last_not_of(" \t\r\n\v\f") - b + 1);
             res.Hostnames[id] = name;
           }),
      task(te,
           [&](const Varbind& vb) {
             std::string id;
             int lv = 0;
             if (!extractIsisRouterIndex(vb.Name, te, id, lv)) return;
             std::string ip = snmp::snmpUint32ToIP(vb.Val);
             if (ip.empty()) ip = snmp::ipFromSNMP(vb.Val);  // an IpAddress-typed column
             if (!ip.empty() && ip != "0.0.0.0") res.TERouterIDs[id] = ip;
           }),
  };
  (void)snmp::doParallelWalk(ctx, c, tasks);
}

namespace {

std::map<int, int64_t> readSpfRuns(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, int level) {
  std::map<int, int64_t> out;
  const std::string col = isisSpfRunsOID(ois);
  if (level == 1 || level == 2) {
    // The counter table is indexed by the level alone: the scoped column is the one
    // instance, which a walk (starting after its root) never returns.
    auto pkt = c.Get(ctx, {scopedISISColumnOID(col, level)});
    // An absent counter must not be stored as 0: spfRunsChanged can take a map of zeros as
    // unchanged, while it treats an empty map as changed.
    if (pkt && !pkt->Variables.empty() && !isException(pkt->Variables[0].Type)) {
      out[level] = snmp::snmpInt(pkt->Variables[0].Val);
    }
    return out;
  }
  (void)walkAlone(ctx, c, scopedISISColumnOID(col, level), [&](const Varbind& vb) {
    int lv = 0;
    if (!extractIsisSysCounterLevel(vb.Name, col, lv)) return;
    if (level == 0 || level == lv) out[lv] = snmp::snmpInt(vb.Val);
  });
  return out;
}

}  // namespace

void discoverISISSPFRuns(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, ISISDiscoveryResult& res,
                         int level) {
  for (const auto& [lv, v] : readSpfRuns(ctx, c, ois, level)) res.SPFRuns[lv] = v;
}

// No current counters means unknown and so counts as changed. All-zero counters match an earlier
// all-zero map even if the levels differ: {2:0} then {1:0, 2:0} is unchanged. Zeros after a
// nonzero count, or with nothing remembered, are a change. Otherwise the maps are compared whole,
// so a counter that went backwards or a level that appeared counts too.
bool spfRunsChanged(const std::map<int, int64_t>& previous, const std::map<int, int64_t>& current) {
  if (current.empty()) return true;
  bool allZero = std::all_of(current.begin(), current.end(), [](const auto& kv) { return kv.second == 0; });
  if (allZero) {
    for (const auto& [_, v] : previous) {
      if (v != 0) return true;
    }
    return previous.empty();
  }
  return previous != current;
}

SpfRunsCheck isisCheckSpfRuns(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                              const std::map<int, int64_t>& previous, int level) {
  SpfRunsCheck r;
  r.current = readSpfRuns(ctx, c, ois, level);
  r.changed = spfRunsChanged(previous, r.current);
  return r;
}

// Tries the TE router ID, then the fallback, then the last four bytes of the system ID:
// 0000.0a00.0001 gives 10.0.0.1. A system ID that does not parse is returned unchanged.
std::string resolveISISRouterID(const std::string& sysid, const std::map<std::string, std::string>& te,
                                const std::string& fallback) {
  if (auto it = te.find(sysid); it != te.end()) return it->second;
  if (!fallback.empty()) return fallback;
  auto b = ParseSystemID(sysid);
  if (!b) return sysid;
  // The step through uint8_t avoids sign extension: byte 0xc0 must print as 192, not as a huge
  // number.
  auto u = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>((*b)[i])); };
  return fmt::format("{}.{}.{}.{}", u(2), u(3), u(4), u(5));
}

// Prefers an address without a colon, so IPv4 wins even if an IPv6 address comes first in the
// list.
std::string firstIP(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    if (!a.empty() && a.find(':') == std::string::npos) return a;
  }
  for (const auto& a : addrs) {
    if (!a.empty()) return a;
  }
  return "";
}

std::string decodeISISInetAddress(std::string_view b, bool cisco) {
  const size_t n = b.size();
  if (n == 0) return "";
  auto text = [](std::string_view raw) { return snmp::ipFromSNMP(Value(std::string(raw))); };
  if (cisco && n > 4) {
    if (b[0] == 1) return text(b.substr(1, 4));
    if (n > 16 && b[0] == 2) return text(b.substr(1, 16));
  }
  if (n == 4 || n == 16) return text(b);
  // Twenty bytes are an IPv6 address followed by a four-byte zone index, which is cut off.
  if (n == 20) return text(b.substr(0, 16));
  return "";
}

// Picks the smallest area address text in the database, so the key does not depend on the order
// GetAll returns. Without a database or a usable address the key is the bare "level-1".
std::string l1AreaKeyFromLSDB(const isis::LSDB* db) {
  if (!db) return "level-1";
  std::string best;
  for (const auto& e : db->GetAll()) {
    if (e.LSP.LSPID.PseudonodeID != 0) continue;
    for (const auto& t : e.LSP.TLVs) {
      if (t.Type != 1) continue;
      size_t i = 0;
      while (i < t.Value.size()) {
        size_t len = t.Value[i];
        // Stops at a zero length or one that reaches past the value, keeping what was read before.
        // The value 3, 0x49, 0, 1 has size 4, and 0 + 1 + 3 = 4 fits, so 49.0001 is read and i
        // ends at 4.
        if (len == 0 || i + 1 + len > t.Value.size()) break;
        std::string a = FormatAreaAddress(std::string_view(reinterpret_cast<const char*>(&t.Value[i + 1]), len));
        if (!a.empty() && (best.empty() || a < best)) best = a;
        i += 1 + len;
      }
    }
  }
  return best.empty() ? "level-1" : "level-1:" + best;
}

// Condenses adjacency state, neighbour ID and usage plus the circuit metrics into one hash, to
// catch changes the SPF counters miss. Hold timers are left out because they tick even when
// nothing changes.
std::optional<uint64_t> adjacencyFingerprint(const Context& ctx, SNMPClient& c, const isisOIDSet& ois) {
  std::map<std::pair<int, int>, std::array<std::string, 3>> adj;
  std::map<std::pair<int, int>, std::pair<int64_t, int64_t>> metric;
  auto adjCol = [&](int n, int slot) {
    std::string oid = isisColumnOID(ois.ISAdjTable, n);
    return task(oid, [&, oid, slot](const Varbind& vb) {
      int ci = 0, ai = 0;
      if (!extractIsisAdjIndex(vb.Name, oid, ci, ai)) return;
      auto& rec = adj[{ci, ai}];
      rec[slot] = slot == 1 ? FormatSystemID(snmp::snmpBytes(vb.Val)) : std::to_string(snmp::snmpInt(vb.Val));
    });
  };
  auto metricCol = [&](int n, bool wide) {
    std::string oid = isisColumnOID(ois.CircLevelTable, n);
    return task(oid, [&, oid, wide](const Varbind& vb) {
      int ci = 0, lv = 0;
      if (!extractIsisCircLevelIndex(vb.Name, oid, ci, lv)) return;
      auto& m = metric[{ci, lv}];
      (wide ? m.second : m.first) = static_cast<uint32_t>(snmp::snmpInt(vb.Val));
    });
  };
  std::vector<snmp::walkTask> tasks = {adjCol(ois.ColAdjState, 0), adjCol(ois.ColAdjNeighSysID, 1),
                                       adjCol(ois.ColAdjUsage, 2), metricCol(2, false), metricCol(3, true)};
  auto errs = snmp::doParallelWalk(ctx, c, tasks);
  // A failed column must not be hashed as if its fields were empty, since the caller could not
  // tell that from a real result. It gets no value instead.
  for (const auto& e : errs) {
    if (e) return std::nullopt;
  }
  Fnv f;
  // std::map iterates in key order, so the hash does not depend on the order of arrival. Hashing
  // the indexes too makes the same values on another circuit count as different.
  for (const auto& [k, v] : adj) {
    f.add(k.first), f.add(k.second);
    for (const auto& s : v) f.add(s);
  }
  f.add("metrics");
  for (const auto& [k, v] : metric) {
    // Same precedence as enrichISISCircuitLevels, so changing a default metric that a nonzero wide
    // one overrides leaves the hash alone.
    f.add(k.first), f.add(k.second), f.add(v.second != 0 ? v.second : v.first);
  }
  return f.h;
}

Result<ISISDiscoveryResult> DiscoverISIS(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                                         const lg::Logger& log) {
  ISISDiscoveryResult res;
  auto pkt = c.Get(ctx, {ois.SysID, ois.SysType, ois.SysAdminState});
  if (!pkt) return FailWrap(pkt.error(), "get IS-IS scalars");
  for (const auto& vb : pkt->Variables) {
    // An absent scalar is passed over. A missing system ID then leads to kNotFound below, whereas
    // a missing admin state does not stop the discovery.
    if (isException(vb.Type)) continue;
    if (vb.Name.ends_with(".1.1.1.3.0")) {
      res.SystemID = FormatSystemID(snmp::snmpBytes(vb.Val));
    } else if (vb.Name.ends_with(".1.1.1.2.0")) {
      res.ISType = static_cast<int>(snmp::snmpInt(vb.Val));
    } else if (vb.Name.ends_with(".1.1.1.8.0")) {
      int64_t st = snmp::snmpInt(vb.Val);
      if (st != 1) return Fail(Code::kUnavailable, fmt::format("IS-IS admin state is off (state={})", st));
    }
  }
  if (res.SystemID.empty()) return Fail(Code::kNotFound, "router does not support ISIS-MIB (no isisSysID)");
  log.Debug("IS-IS router identified",
            {lg::String("system_id", res.SystemID), lg::String("type", isisLevelShortName(res.ISType))});
  // The table helpers swallow walk errors, so a cancelled context would look like empty tables.
  // Checking between steps turns it into an error before the next walk starts.
  auto done = [&]() -> std::optional<Error> {
    if (ctx.Done()) return ctx.Err().error();
    return std::nullopt;
  };
  if (auto e = done()) return Fail(*e);
  res.AreaAddresses = discoverISISAreaAddresses(ctx, c, ois, log);
  log.Debug("IS-IS area addresses discovered", {lg::String("areas", fmt::format("{}", fmt::join(res.AreaAddresses, ",")))});
  if (res.AreaAddresses.size() > 3) {
    log.Debug("truncating area addresses to RFC 1195 limit of 3", {lg::Int("count", res.AreaAddresses.size())});
    res.AreaAddresses.resize(3);
  }
  if (auto e = done()) return Fail(*e);
  res.Circuits = discoverISISCircuits(ctx, c, ois, log);
  log.Debug("IS-IS circuits discovered", {lg::Int("circuits", res.Circuits.size())});
  if (auto e = done()) return Fail(*e);
  enrichISISCircuitLevels(ctx, c, ois, res.Circuits);
  if (auto e = done()) return Fail(*e);
  res.Adjacencies = discoverISISAdjacencies(ctx, c, ois, log);
  log.Debug("IS-IS adjacencies discovered", {lg::Int("adjacencies", res.Adjacencies.size())});
  if (auto e = done()) return Fail(*e);
  enrichISISAdjIPAddresses(ctx, c, ois, res);
  if (auto e = done()) return Fail(*e);
  enrichISISAdjAreaAddresses(ctx, c, ois, res);
  if (auto e = done()) return Fail(*e);
  discoverISISRouters(ctx, c, ois, res);
  log.Debug("IS-IS router table walked",
            {lg::Int("hostnames", res.Hostnames.size()), lg::Int("te_router_ids", res.TERouterIDs.size())});
  if (auto e = done()) return Fail(*e);
  discoverISISSPFRuns(ctx, c, ois, res, 0);
  // The target address comes from a real Session; with another SNMPClient the cast gives null and
  // ManagementIP keeps its default.
  if (auto* s = dynamic_cast<snmp::client::Session*>(&c)) res.ManagementIP = s->settings().Target;
  int up = 0;
  for (const auto& a : res.Adjacencies) up += a.RawState == 3;
  log.Debug("IS-IS discovery complete",
            {lg::String("system_id", res.SystemID), lg::Int("circuits", res.Circuits.size()),
             lg::Int("adjacencies", res.Adjacencies.size()), lg::Int("adj_up", up),
             lg::Int("area_addrs", res.AreaAddresses.size())});
  return res;
}

}  // namespace lantix::isissnmp
