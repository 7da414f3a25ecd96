#include "internal/snmppoller/crawler.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/json_bounded.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/snmp/l2.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmp/oid.h"
#include "internal/snmp/session.h"
#include "internal/snmp/sysinfo.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::hours kUnreachableHold{24};
constexpr int kDefaultStaleHours = 72;

bool IsIPv6NotMapped(const std::string& a) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  return !IN6_IS_ADDR_V4MAPPED(&v6);
}

}  // namespace

L2Crawler::L2Crawler(store::Store& st, const logging::Logger& log, std::shared_ptr<Clock> clock)
    : store_(st), log_(log.Component("l2-crawler")), clock_(std::move(clock)) {
  probeClients = [](const snmp::client::Settings& s) -> Result<std::unique_ptr<snmp::client::Session>> {
    return snmp::client::Session::New(s);
  };
}

void L2Crawler::Wake() {
  {
    std::lock_guard l(wakeMu_);
    ++wakes_;
  }
  wakeCv_.notify_all();
}

void L2Crawler::WaitWork(const Context& ctx) {
  std::unique_lock l(wakeMu_);
  while (wakes_ == seen_ && !ctx.Done()) wakeCv_.wait_for(l, 100ms);
  seen_ = wakes_;
}

// ---- crawls ----

void L2Crawler::CrawlOnce(const Context& ctx) {
  auto nets = store_.ListNetworks(ctx);
  auto candidates = findCandidates(ctx, 3);
  if (!candidates) {
    log_.Error("failed to find crawl candidates", {logging::Err(candidates.error())});
    return;
  }
  if (candidates->empty()) log_.Debug("no L2 crawl candidates");
  probeCandidates(ctx, *candidates);
  // Each network keeps its own rows for its own hours; the rows of no network for 72.
  // The cut-offs are on the database's clock, which wrote the rows' last sighting.
  auto now = store_.DatabaseTime(ctx);
  if (!now) {
    log_.Warn("failed to clean stale L2 neighbors", {logging::Err(now.error())});
  } else {
    std::vector<std::pair<std::string, int>> scopes{{"", kDefaultStaleHours}};
    if (nets)
      for (const auto& n : *nets) scopes.emplace_back(n.ID, n.L2StaleHours > 0 ? n.L2StaleHours : kDefaultStaleHours);
    int64_t total = 0;
    for (const auto& [id, hours] : scopes) {
      auto del = store_.DeleteStaleL2NeighborsByNetwork(ctx, id, *now - std::chrono::hours(hours));
      if (!del) {
        log_.Warn("failed to clean stale L2 neighbors", {logging::Err(del.error()), String("network", id)});
        continue;
      }
      total += *del;
    }
    if (total > 0) log_.Info("cleaned stale L2 neighbors", {Int("count", total)});
  }
  log_.Info("L2 crawl cycle complete", {Int("candidates", static_cast<int64_t>(candidates->size()))});
}

void L2Crawler::CrawlConfiguredNetworkOnce(const Context& ctx, const std::string& network_id) {
  auto nets = store_.ListNetworks(ctx);
  if (!nets) {
    log_.Error("manual scoped crawl: list networks failed", {logging::Err(nets.error())});
    return;
  }
  for (const auto& n : *nets) {
    if (n.ID != network_id) continue;
    if (n.PollerPaused || !n.L2CrawlEnabled) return;
    auto c = findNetworkCandidates(ctx, n, n.L2CrawlIncludeRouters, n.L2CrawlMaxDepth >= 1 ? n.L2CrawlMaxDepth : 3);
    if (!c) {
      log_.Warn("manual scoped crawl: candidate scan failed", {logging::Err(c.error()), String("network", n.Name)});
      return;
    }
    log_.Info("manual scoped L2 crawl",
              {Int("candidates", static_cast<int64_t>(c->size())), String("network", n.Name)});
    probeCandidates(ctx, *c);
    return;
  }
}

void L2Crawler::CrawlNetworkOnce(const Context& ctx, const std::string& network_id) {
  auto nets = store_.ListNetworks(ctx);
  if (!nets) {
    log_.Error("scoped crawl: list networks failed", {logging::Err(nets.error())});
    return;
  }
  for (const auto& n : *nets) {
    if (n.ID != network_id) continue;
    if (n.PollerPaused) return;
    auto c = findNetworkCandidates(ctx, n, true, 3);
    if (!c) {
      log_.Warn("scoped crawl: candidate scan failed", {logging::Err(c.error()), String("network", n.Name)});
      return;
    }
    if (c->empty()) return;
    log_.Info("scoped L2 crawl (eigrp nudge)",
              {Int("candidates", static_cast<int64_t>(c->size())), String("network", n.Name)});
    probeCandidates(ctx, *c);
    return;
  }
}

// ---- candidates ----

Result<std::vector<crawlCandidate>> L2Crawler::findCandidates(const Context& ctx, int default_max_depth) {
  auto nets = store_.ListNetworks(ctx);
  if (!nets) return FailWrap(nets.error(), "list networks");
  std::vector<crawlCandidate> out;
  for (const auto& n : *nets) {
    if (!n.L2CrawlEnabled || n.PollerPaused) continue;
    auto c = findNetworkCandidates(ctx, n, n.L2CrawlIncludeRouters, default_max_depth);
    if (!c) {
      log_.Warn("failed to scan network candidates", {logging::Err(c.error()), String("network", n.Name)});
      continue;
    }
    out.insert(out.end(), c->begin(), c->end());
  }
  return out;
}

Result<std::vector<crawlCandidate>> L2Crawler::findNetworkCandidates(const Context& ctx, const store::Network& n,
                                                                     bool include_routers, int default_max_depth) {
  auto rows = store_.ListL2NeighborsByNetwork(ctx, n.ID);
  if (!rows) return FailWrap(rows.error(), "list L2 neighbors");
  std::set<std::string> known, taken;
  for (const auto& r : *rows)
    if (r.RemoteDeviceID && !r.RemoteDeviceID->empty()) known.insert(r.RemoteChassisID);
  std::vector<crawlCandidate> cands;
  std::set<std::string> sources;
  for (const auto& r : *rows) {
    if (r.Hidden || known.contains(r.RemoteChassisID) || taken.contains(r.RemoteChassisID)) continue;
    const bool bridge = r.RemoteCapabilities & snmp::kCapBridge;
    const bool router = include_routers && (r.RemoteCapabilities & snmp::kCapRouter);
    if (!bridge && !router) continue;
    if (r.RemoteMgmtIP.empty()) continue;
    taken.insert(r.RemoteChassisID);
    cands.push_back(crawlCandidate{.ChassisID = r.RemoteChassisID, .SysName = r.RemoteSysName,
                                   .MgmtIP = r.RemoteMgmtIP, .Caps = r.RemoteCapabilities, .Protocol = r.Protocol,
                                   .NetworkID = n.ID, .SourceID = r.LocalDeviceID, .Depth = 0});
    sources.insert(r.LocalDeviceID);
  }
  std::map<std::string, int64_t> depths;
  if (!cands.empty()) {
    auto d = store_.GetDeviceCrawlDepths(ctx, std::vector<std::string>(sources.begin(), sources.end()));
    if (d) {
      depths = std::move(*d);
    } else {
      log_.Warn("failed to fetch device crawl depths", {logging::Err(d.error()), String("network", n.Name)});
    }
  }
  const int64_t max_depth = n.L2CrawlMaxDepth >= 1 ? n.L2CrawlMaxDepth : default_max_depth;
  auto queue = store_.ListL2DiscoveredNeighbors(ctx, n.ID);
  if (!queue) return FailWrap(queue.error(), "list discovered neighbors");
  std::map<std::string, int64_t> queued;
  std::set<std::string> unreachable;
  const Time now = clock_->Now();
  for (const auto& q : *queue) {
    queued[q.ChassisID] = q.CrawlDepth;
    if (!q.Reachable && now - q.LastSeen < kUnreachableHold) unreachable.insert(q.ChassisID);
  }
  std::vector<crawlCandidate> out;
  for (auto& c : cands) {
    auto it = depths.find(c.SourceID);
    int64_t depth = (it == depths.end() ? 0 : it->second) + 1;
    if (depth > max_depth) continue;
    if (auto q = queued.find(c.ChassisID); q != queued.end()) {
      if (q->second > max_depth) continue;
      depth = std::min(depth, q->second);
    }
    c.Depth = depth;
    if (unreachable.contains(c.ChassisID)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// ---- profiles and probes ----

std::vector<store::SNMPCredentialProfile> L2Crawler::loadCrawlCredentialProfiles(const Context& ctx,
                                                                                 const std::string& network_id) {
  std::vector<store::SNMPCredentialProfile> out;
  std::set<std::string> ids;
  if (!network_id.empty()) {
    if (auto n = store_.GetNetwork(ctx, network_id); n) {
      for (const auto* id : {&n->L2CredentialProfileID, &n->L2FallbackCredentialProfileID,
                             &n->SNMPCredentialProfileID, &n->SNMPFallbackCredentialProfileID}) {
        if (!*id || (*id)->empty() || ids.contains(**id)) continue;
        auto p = store_.GetSNMPCredentialProfile(ctx, **id);
        if (!p) {
          log_.Warn("failed to load credential profile", {logging::Err(p.error()), String("id", **id)});
          continue;
        }
        ids.insert(**id);
        out.push_back(std::move(*p));
      }
    }
  }
  if (out.empty()) {
    auto defs = store_.ListDefaultL2CredentialProfiles(ctx);
    if (!defs) {
      log_.Warn("failed to load default L2 credential profiles", {logging::Err(defs.error())});
    } else {
      for (auto& p : *defs)
        if (ids.insert(p.ID).second) out.push_back(std::move(p));
    }
  }
  return out;
}

Result<snmp::client::Settings> L2Crawler::probeSettings(const Context& ctx, const std::string& address,
                                                        const std::string& network_id,
                                                        const store::SNMPCredentialProfile& p) {
  snmp::client::Settings s;
  s.Target = address;
  s.Transport = IsIPv6NotMapped(address) ? "udp6" : "udp";
  s.Port = 161;
  s.Timeout = 5s;
  s.Retries = 2;
  if (!network_id.empty()) {
    if (auto n = store_.GetNetwork(ctx, network_id); n) {
      if (n->SNMPTimeoutSeconds >= 1) s.Timeout = std::chrono::seconds(n->SNMPTimeoutSeconds);
      s.Retries = n->SNMPRetries;
    }
  }
  s.MaxOids = 10;
  s.MaxRepetitions = 25;
  if (p.Version == "v3") {
    s.SNMPVersion = snmp::client::Version::kV3;
    s.UserSecurityModel = true;
    s.Flags = (!p.V3PrivProto.empty() && !p.V3PrivPass.empty())   ? snmp::client::MsgFlags::kAuthPriv
              : (!p.V3AuthProto.empty() && !p.V3AuthPass.empty()) ? snmp::client::MsgFlags::kAuthNoPriv
                                                                  : snmp::client::MsgFlags::kNoAuthNoPriv;
    snmp::client::UsmSecurityParameters u{.UserName = p.V3User, .AuthenticationPassphrase = p.V3AuthPass,
                                          .PrivacyPassphrase = p.V3PrivPass};
    // An unknown protocol name is refused, never read as a weaker one.
    auto a = snmp::mapAuthProto(p.V3AuthProto);
    if (!a) return std::unexpected(a.error());
    auto pr = snmp::mapPrivProto(p.V3PrivProto);
    if (!pr) return std::unexpected(pr.error());
    u.AuthenticationProtocol = *a;
    u.PrivacyProtocol = *pr;
    s.Usm = u;
  } else if (p.Version == "v2c") {
    s.SNMPVersion = snmp::client::Version::kV2c;
    s.Community = p.Community;
  }
  return s;
}

Result<probeResult> L2Crawler::probeDevice(const Context& ctx, const std::string& address,
                                           const std::string& network_id,
                                           const std::vector<store::SNMPCredentialProfile>& profiles) {
  std::optional<Error> last;
  for (const auto& p : profiles) {
    auto settings = probeSettings(ctx, address, network_id, p);
    if (!settings) {
      last = Error(settings.error().code(), fmt::format("profile {:?}: {}", p.Name, settings.error().message()));
      continue;
    }
    auto sess = probeClients(*settings);
    if (!sess) {
      last = Error(sess.error().code(), fmt::format("profile {:?}: {}", p.Name, sess.error().message()));
      continue;
    }
    if (auto c = (*sess)->Connect(ctx); !c) {
      last = Error(c.error().code(), fmt::format("profile {:?}: connect: {}", p.Name, c.error().message()));
      continue;
    }
    auto pkt = (*sess)->Get(ctx, {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.2.0"});
    (*sess)->Close();
    if (!pkt) {
      last = Error(pkt.error().code(), fmt::format("profile {:?}: {}", p.Name, pkt.error().message()));
      continue;
    }
    probeResult r;
    r.Profile = p;
    for (const auto& vb : pkt->Variables) {
      if (vb.Type == snmp::client::ber::kNoSuchObject || vb.Type == snmp::client::ber::kNoSuchInstance) continue;
      if (vb.Name.size() <= 8) continue;
      const std::string tail = vb.Name.substr(vb.Name.size() - 4);
      if (tail == ".1.0") r.SysDescr = snmp::snmpString(vb.Val);
      else if (tail == ".5.0") r.SysName = snmp::snmpString(vb.Val);
      else if (tail == ".2.0") r.SysObjID = snmp::snmpString(vb.Val);
    }
    if (!r.SysDescr.empty() || !r.SysName.empty()) return r;
    last = Error(Code::kUnavailable, fmt::format("profile {:?}: empty sysDescr/sysName response", p.Name));
  }
  if (last) return std::unexpected(*last);
  return Fail(Code::kNotFound, "");
}

std::optional<preparedL2Device> L2Crawler::probeAndPrepare(const Context& ctx,
                                                           const std::vector<store::SNMPCredentialProfile>& profiles,
                                                           const crawlCandidate& c) {
  auto link = [&](const std::string& dev) -> int64_t {
    auto n = store_.ResolveL2NeighborDevice(ctx, c.ChassisID, dev);
    return n ? *n : 0;
  };
  auto scoped = store_.LookupDeviceByMgmtIP(ctx, c.MgmtIP, c.ChassisID, c.NetworkID);
  if (!scoped) log_.Warn("pre-probe lookup failed", {logging::Err(scoped.error()), String("ip", c.MgmtIP)});
  if (scoped && !scoped->empty()) {
    const int64_t n = link(*scoped);
    log_.Debug("L2 candidate already known, skipping probe", {String("ip", c.MgmtIP), String("chassis", c.ChassisID),
                                                              String("device_id", *scoped), Int("resolved_fks", n)});
    return std::nullopt;
  }
  auto global = store_.LookupDeviceByMgmtIP(ctx, c.MgmtIP, c.ChassisID, "");
  if (!global) log_.Warn("global pre-probe lookup failed", {logging::Err(global.error()), String("ip", c.MgmtIP)});
  if (global && !global->empty()) {
    if (auto s = store_.AddDeviceNetworkMembership(ctx, *global, c.NetworkID); !s)
      log_.Warn("failed to add network membership for adopted device",
                {logging::Err(s.error()), String("device_id", *global)});
    const int64_t n = link(*global);
    (void)store_.DeleteL2DiscoveredNeighborByChassisID(ctx, c.ChassisID, c.NetworkID);
    log_.Info("L2 candidate known in another network, adopted into this network",
              {String("ip", c.MgmtIP), String("chassis", c.ChassisID), String("device_id", *global),
               Int("resolved_fks", n)});
    return std::nullopt;
  }
  auto res = probeDevice(ctx, c.MgmtIP, c.NetworkID, profiles);
  if (res) {
    const std::string name = res->SysName.empty() ? c.SysName : res->SysName;
    if (!name.empty()) {
      if (auto dev = store_.FindDeviceByHostnameInNetwork(ctx, name, c.NetworkID); !dev.empty()) {
        const int64_t n = link(dev);
        if (!c.ChassisID.empty()) (void)store_.UpdateDeviceChassisID(ctx, dev, c.ChassisID);
        (void)store_.DeleteL2DiscoveredNeighborByChassisID(ctx, c.ChassisID, c.NetworkID);
        log_.Info("L2 probe matched existing device by hostname, skipped creation",
                  {String("hostname", name), String("ip", c.MgmtIP), String("chassis", c.ChassisID),
                   String("device_id", dev), Int("resolved_fks", n)});
        return std::nullopt;
      }
    }
    const auto info = snmp::ParseSysDescr(res->SysDescr);
    store::Device d;
    d.RouterID = c.MgmtIP;
    d.Hostname = name;
    d.Vendor = info.Vendor;
    d.Platform = info.OSFamily;
    d.SoftwareVersion = info.Version;
    d.Model = info.Vendor == "Cisco" ? snmp::ExtractCiscoModel(res->SysDescr) : "";
    d.DeviceType = (c.Caps & snmp::kCapBridge) ? "switch" : "router";
    d.SysObjectID = res->SysObjID;
    d.CrawlDepth = static_cast<int>(c.Depth);
    d.EvidenceSource = "mib_reported";
    return preparedL2Device{.candidate = c, .profile = res->Profile, .device = std::move(d)};
  }
  store::L2DiscoveredNeighbor q;
  q.ChassisID = c.ChassisID;
  q.SysName = c.SysName;
  q.MgmtIP = c.MgmtIP;
  q.Capabilities = c.Caps;
  q.DiscoveredFrom = c.SourceID;
  q.Protocol = c.Protocol;
  q.NetworkID = c.NetworkID;
  q.Reachable = false;
  q.CrawlDepth = c.Depth + 1;
  q.LastError = res.error().message().empty()
                    ? fmt::format("no SNMP response ({} profiles tried)", profiles.size())
                    : fmt::format("no SNMP response ({} profiles tried): {}", profiles.size(), res.error().message());
  (void)store_.UpsertL2DiscoveredNeighbor(ctx, q);
  log_.Debug("L2 probe failed, recorded as unreachable", {String("ip", c.MgmtIP), String("chassis", c.ChassisID)});
  return std::nullopt;
}

void L2Crawler::probeCandidates(const Context& ctx, const std::vector<crawlCandidate>& candidates) {
  std::map<std::string, std::vector<const crawlCandidate*>> groups;
  std::vector<std::string> order;
  for (const auto& c : candidates) {
    auto [it, fresh] = groups.try_emplace(c.NetworkID);
    if (fresh) order.push_back(c.NetworkID);
    it->second.push_back(&c);
  }
  // The work of the run: (profiles, candidate), at most 500 per network.
  struct Job {
    std::shared_ptr<const std::vector<store::SNMPCredentialProfile>> profiles;
    const crawlCandidate* c;
  };
  std::vector<Job> jobs;
  for (const auto& id : order) {
    auto profiles = std::make_shared<const std::vector<store::SNMPCredentialProfile>>(loadCrawlCredentialProfiles(ctx, id));
    if (profiles->empty()) {
      log_.Warn("no credential profiles for network, skipping candidates", {String("network", id)});
      continue;
    }
    const auto& g = groups[id];
    for (size_t i = 0; i < g.size() && i < kMaxProbesPerNetwork; ++i) jobs.push_back({profiles, g[i]});
  }
  // At most ten probes at a time, on at most ten workers for the whole run.
  std::mutex mu;
  size_t next = 0;
  std::map<std::string, std::vector<preparedL2Device>> prepared;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard l(mu);
        if (next >= jobs.size()) return;
        i = next++;
      }
      auto p = probeAndPrepare(ctx, *jobs[i].profiles, *jobs[i].c);
      if (p) {
        std::lock_guard l(mu);
        prepared[p->candidate.NetworkID].push_back(std::move(*p));
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::min<size_t>(kMaxInFlight, jobs.size()); ++i) workers.emplace_back(work);
  for (auto& t : workers) t.join();
  for (auto& [id, list] : prepared) createPreparedBatch(ctx, id, std::move(list));
}

// ---- batch creation ----

void L2Crawler::createPreparedBatch(const Context& ctx, const std::string& network_id,
                                    std::vector<preparedL2Device> devices) {
  if (devices.empty()) return;
  std::map<size_t, int64_t> resolved;
  // The devices are written inside the transaction with everything else: a batch that
  // fails leaves no device behind without its target, and the next crawl probes again.
  auto st = store_.WithTx(ctx, [&](store::Store& tx) -> Status {
    std::vector<store::Device*> ptrs;
    for (auto& p : devices) ptrs.push_back(&p.device);
    if (auto s = tx.UpsertDevicesBatch(ctx, ptrs, ""); !s) return FailWrap(s.error(), "write device batch");
    for (size_t i = 0; i < devices.size(); ++i) {
      auto& p = devices[i];
      const auto& c = p.candidate;
      // The batch write leaves the sysObjectID out; the probe's identity goes in here.
      if (!p.device.SysObjectID.empty())
        if (auto s = tx.UpdateDeviceSNMPInfo(ctx, p.device.ID, p.device.Vendor, p.device.Model, p.device.Platform,
                                             p.device.SoftwareVersion, p.device.SysObjectID);
            !s)
          return FailWrap(s.error(), "set device identity");
      if (auto s = tx.AddDeviceNetworkMembership(ctx, p.device.ID, network_id); !s)
        return FailWrap(s.error(), "add device network membership");
      if (!c.ChassisID.empty())
        if (auto s = tx.UpdateDeviceChassisID(ctx, p.device.ID, c.ChassisID); !s)
          return FailWrap(s.error(), "set device chassis_id");
      auto existing = tx.GetSNMPTargetByDevice(ctx, p.device.ID);
      if (!existing) return FailWrap(existing.error(), "check existing snmp target");
      if (!*existing) {
        store::SNMPTarget t;
        t.DeviceID = p.device.ID;
        t.Hostname = c.MgmtIP;
        t.Port = 161;
        t.Version = p.profile.Version;
        t.Community = p.profile.Community;
        t.Enabled = true;
        t.CredentialProfileID = p.profile.ID;
        if (p.profile.Version == "v3")
          t.V3Config = store::SNMPV3{.User = p.profile.V3User, .AuthProto = p.profile.V3AuthProto,
                                     .AuthPass = p.profile.V3AuthPass, .PrivProto = p.profile.V3PrivProto,
                                     .PrivPass = p.profile.V3PrivPass, .ContextName = ""};
        if (auto s = tx.CreateSNMPTarget(ctx, t); !s) return FailWrap(s.error(), "create SNMP target");
      }
      if (auto n = tx.ResolveL2NeighborDevice(ctx, c.ChassisID, p.device.ID); n) {
        resolved[i] = *n;
      } else {
        log_.Warn("failed to resolve L2 neighbor device FKs", {logging::Err(n.error())});
      }
      if (auto s = tx.WithSavepoint(ctx, [&](store::Store& sp) {
            return sp.DeleteL2DiscoveredNeighborByChassisID(ctx, c.ChassisID, network_id);
          });
          !s)
        log_.Warn("failed to clear L2 crawl queue entry", {logging::Err(s.error()), String("chassis", c.ChassisID)});
    }
    return Ok();
  });
  if (!st) {
    log_.Error("failed to create L2 device batch", {logging::Err(st.error()), String("network", network_id),
                                                    Int("devices", static_cast<int64_t>(devices.size()))});
    return;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& p = devices[i];
    if (p.device.ID.empty()) continue;
    log_.Info("L2 crawler: created switch device",
              {String("hostname", p.device.Hostname), String("ip", p.candidate.MgmtIP),
               String("chassis", p.candidate.ChassisID), String("vendor", p.device.Vendor),
               Int("resolved_fks", resolved.contains(i) ? resolved[i] : 0)});
  }
}

}  // namespace lantix::snmppoller

// ---- the poller's crawl and sweep tasks ----

namespace lantix::snmppoller {

std::chrono::nanoseconds Poller::minCrawlInterval() const {
  std::shared_ptr<const std::map<std::string, store::Network>> nets;
  {
    std::lock_guard l(snapMu_);
    nets = networkConfigs_;
  }
  std::chrono::nanoseconds best{0};
  if (!nets) return best;
  for (const auto& [_, n] : *nets) {
    if (n.L2CrawlIntervalHours <= 0) continue;
    const std::chrono::nanoseconds h = std::chrono::hours(n.L2CrawlIntervalHours);
    if (best == std::chrono::nanoseconds(0) || h < best) best = h;
  }
  return best;
}

void Poller::handleCrawlTrigger(std::string_view payload) {
  bus::L2CrawlTriggerEvent ev;
  bool named = false;
  try {
    auto j = ParseOrderedBoundedOrThrow(payload);
    bus::from_json(j, ev);
    named = !ev.NetworkID.empty();
  } catch (const std::exception&) {
    named = false;  // anything that does not decode asks for a full crawl
  }
  if (named) {
    (void)l2Crawler_->manual.Offer(ev.NetworkID);
  } else {
    (void)l2Crawler_->trigger.Offer(true);
  }
  l2Crawler_->Wake();
}

void Poller::l2CrawlLoop(const Context& ctx) {
  auto& cr = *l2Crawler_;
  std::unique_ptr<bus::Subscription> sub;
  if (auto s = mb_.Subscribe(bus::kL2CrawlTriggerSubject,
                             [this](const std::string&, std::string_view d) { handleCrawlTrigger(d); });
      s) {
    sub = std::move(*s);
  } else {
    log_.Warn("failed to subscribe to L2 crawl trigger", {logging::Err(s.error())});
  }
  std::atomic<bool> fired{false};
  std::mutex tmu;
  std::optional<TimerID> timer;
  auto arm = [&](std::chrono::nanoseconds d) {
    std::lock_guard l(tmu);
    timer = clock_->AfterFunc(d, [&] {
      fired = true;
      cr.Wake();
    });
  };
  arm(std::chrono::seconds(30));
  while (!ctx.Done()) {
    if (auto id = cr.manual.Take()) {
      cr.CrawlConfiguredNetworkOnce(ctx, *id);
    } else if (auto n = cr.nudge.Take()) {
      cr.CrawlNetworkOnce(ctx, *n);
    } else if (cr.trigger.Take()) {
      cr.CrawlOnce(ctx);
    } else if (fired.exchange(false)) {
      bool any = false;
      {
        std::lock_guard l(snapMu_);
        if (networkConfigs_)
          for (const auto& [_, n] : *networkConfigs_) any = any || n.L2CrawlEnabled;
      }
      if (any) cr.CrawlOnce(ctx);
      auto next = minCrawlInterval();
      if (next == std::chrono::nanoseconds(0)) next = std::chrono::hours(6);
      if (next < std::chrono::seconds(60)) next = std::chrono::seconds(60);
      arm(next);
    } else {
      cr.WaitWork(ctx);
    }
  }
  {
    std::lock_guard l(tmu);
    if (timer) clock_->StopTimer(*timer);
  }
  if (sub) (void)sub->Unsubscribe();
}

void Poller::l2ResolutionSweepLoop(const Context& ctx) {
  while (ctx.SleepFor(std::chrono::minutes(5))) {
    auto n = store_.ResolveAllUnresolvedL2Neighbors(ctx);
    if (!n) {
      log_.Warn("L2 background resolution sweep failed", {logging::Err(n.error())});
    } else if (*n > 0) {
      log_.Info("L2 background resolution sweep", {Int("resolved", *n)});
    }
  }
}

}  // namespace lantix::snmppoller
