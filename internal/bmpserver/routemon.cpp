#include <fmt/format.h>

#include "internal/bgp/aspath.h"
#include "internal/bmpserver/ribjson.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

namespace {

// The BMP view a Route Monitoring message reports, by peer type and flags, and its
// rank: a session accepts the highest-ranked view it has seen.
const char* viewOf(const bmp::PerPeerHeader& h) {
  if (h.PeerType == 3) return "loc_rib";
  if (h.IsAdjRIBOut()) return "adj_rib_out";
  if (h.IsPostPolicy()) return "adj_rib_in_post";
  return "adj_rib_in_pre";
}
int viewRank(std::string_view v) {
  if (v == "loc_rib") return 4;
  if (v == "adj_rib_in_post") return 3;
  if (v == "adj_rib_in_pre") return 2;
  if (v == "adj_rib_out") return 1;
  return 0;
}

// An UPDATE that is only an End-of-RIB marker (RFC 4724): empty, or one MP_UNREACH_NLRI
// attribute holding nothing but its AFI and SAFI. Read from the raw message so that the
// check costs nothing for the routes that follow it.
bool endOfRIBMarker(std::span<const uint8_t> m) {
  constexpr size_t kHeader = 19;
  if (m.size() < kHeader + 4 || m[18] != 2) return false;
  const size_t len = (size_t{m[16]} << 8) | m[17];
  if (len > m.size() || len < kHeader + 4) return false;
  const size_t withdrawn = (size_t{m[19]} << 8) | m[20];
  if (withdrawn != 0) return false;
  const size_t attrs = (size_t{m[21]} << 8) | m[22];
  if (len == kHeader + 4) return attrs == 0;
  // flags (optional, maybe extended length), type 15, length 3, AFI, SAFI; no NLRI after.
  if (attrs + kHeader + 4 != len) return false;
  const auto a = m.subspan(kHeader + 4, attrs);
  if (a.size() == 6) return (a[0] & 0x10) == 0 && a[1] == 15 && a[2] == 3;
  if (a.size() == 7) return (a[0] & 0x10) != 0 && a[1] == 15 && a[2] == 0 && a[3] == 3;
  return false;
}

uint32_t familyKeyOf(const bgp::Update& u) {
  if (u.MPReach) return bgp::FamilyKey(u.MPReach->AFI, u.MPReach->SAFI);
  if (u.MPUnreach) return bgp::FamilyKey(u.MPUnreach->AFI, u.MPUnreach->SAFI);
  return bgp::kFamilyIPv4Unicast;
}

}  // namespace

void serverImpl::handleRouteMonitoring(bmpConn& c, std::span<const uint8_t> body) {
  if (body.size() < bmp::kPerPeerHeaderLen) {
    parseError();
    return;
  }
  auto hdr = bmp::ParsePerPeerHeader(body);
  if (!hdr) {
    log_.Debug("failed to parse per-peer header in Route Monitoring", {L::String("remote", c.remote)});
    parseError();
    return;
  }

  // One view per session. Exporters send the same routes once per view (pre- and
  // post-policy, Loc-RIB) and neither the peer key nor the route identity carries the
  // view, so mixing them would let one view's withdrawals erase another's paths.
  const char* view = viewOf(*hdr);
  if (c.view != view) {
    if (endOfRIBMarker(body.subspan(bmp::kPerPeerHeaderLen))) {
      // frr 8.4 sends each peer's End-of-RIB for the post-policy view too when it
      // monitors only the pre-policy one. A marker carries no route: it never chooses
      // the session's view, and one of another view than the chosen one is left to
      // that view's own marker.
      if (!c.view.empty()) {
        ++c.viewDropped;
        viewDropped_.fetch_add(1);
        return;
      }
    } else if (viewRank(view) > viewRank(c.view)) {
      // A better view showed up: what the earlier one announced is withdrawn, so that
      // consumers are left with the new view's paths only (gobgpd, for one, sends a
      // route's pre-policy copy before its Loc-RIB copy, under another peer address).
      if (!c.view.empty()) withdrawView(c);
      log_.Info("BMP session follows one RIB view", {L::String("remote", c.remote), L::String("view", view),
                                                     L::String("previous", c.view)});
      c.view = view;
      std::optional<store::BMPTarget> t;
      {
        std::lock_guard l(mu_);
        if (c.target && c.target->RIBMode != c.view) {
          t = c.target;
          c.target->RIBMode = c.view;
        }
      }
      if (t) {
        log_.Info("BMP rib_mode auto-corrected from Route Monitoring flags",
                  {L::String("target", t->Name), L::String("configured", t->RIBMode), L::String("observed", c.view)});
        (void)st_.UpdateBMPTargetRIBMode(c.ctx, t->ID, c.view);
      }
    } else {
      ++c.viewDropped;
      viewDropped_.fetch_add(1);
      return;
    }
  }

  // Consecutive messages mostly come from one peer: its text and entries are kept
  // until the peer table's membership changes.
  auto& memo = c.peerMemo;
  if (memo.gen != c.peersGen || !(memo.addr == hdr->PeerAddress)) {
    memo.gen = c.peersGen;
    memo.addr = hdr->PeerAddress;
    memo.peer = hdr->PeerAddress.String();
    memo.exact = nullptr;
    memo.exactKnown = false;
    memo.any = nullptr;
    std::shared_lock l(c.peersMu);
    auto it = c.peers.find(memo.peer + ":ipv4");
    if (it == c.peers.end()) it = c.peers.find(memo.peer + ":ipv6");
    if (it == c.peers.end()) {
      std::string pre = memo.peer + ":";
      for (auto i = c.peers.begin(); i != c.peers.end(); ++i) {
        if (i->first.rfind(pre, 0) == 0) {
          it = i;
          break;
        }
      }
    }
    if (it != c.peers.end()) memo.any = it->second.get();
  }
  const std::string& peer = memo.peer;
  peerState* ps = memo.any;
  // The peer table changes only on this task, so `ps` stays valid for this message.
  bool four = !hdr->IsLegacyASPath();
  uint32_t peer_as = hdr->PeerAS;
  const bgp::AddPathSet* ap = nullptr;
  if (ps) {
    peer_as = ps->peerAS;
    if (ps->fourByteASN != four) {
      log_.Debug("BMP A-flag overrides capability-derived AS_PATH width",
                 {L::String("peer", peer), L::Bool("negotiated_4byte", ps->fourByteASN),
                  L::Bool("a_flag_legacy", hdr->IsLegacyASPath())});
    }
    const auto& set = hdr->IsAdjRIBOut() ? ps->addPathTx : ps->addPathRx;
    if (set && !set->empty()) ap = &*set;
  }
  auto rest = body.subspan(bmp::kPerPeerHeaderLen);
  auto rm = bmp::ParseRouteMonitoring(rest, four, ap, *hdr);
  if (!rm && ap) {
    // Some exporters negotiate ADD-PATH and then send NLRI without path identifiers.
    // Read the message again without them; when that works, the family is read
    // without path identifiers for this peer from now on.
    auto again = bmp::ParseRouteMonitoring(rest, four, nullptr, *hdr);
    if (again && again->Update) {
      uint32_t fam = familyKeyOf(*again->Update);
      std::string af = addressFamilyFromUpdate(*again->Update);
      {
        std::unique_lock l(c.peersMu);
        for (auto& [_, p] : c.peers) {
          if (p->peerIP != peer) continue;
          if (p->addPathRx) p->addPathRx->erase(fam);
          if (p->addPathTx) p->addPathTx->erase(fam);
        }
      }
      if (c.addPathWarned.insert(peer + ":" + af).second) {
        log_.Warn("peer negotiated ADD-PATH but sends NLRI without path identifiers; reading them without",
                  {L::String("remote", c.remote), L::String("peer", peer), L::String("af", af)});
      }
      rm = std::move(again);
    }
  }
  if (!rm && !ap && ps && ps->capsUnknown) {
    // No OPEN told whether ADD-PATH was negotiated: a message that does not read
    // without path identifiers is read with them; when that works, the family is read
    // with them for this peer from now on.
    static const bgp::AddPathSet kEvery{{bgp::FamilyKey(1, 1), true}, {bgp::FamilyKey(2, 1), true},
                                        {bgp::FamilyKey(1, 4), true}, {bgp::FamilyKey(2, 4), true}};
    auto again = bmp::ParseRouteMonitoring(rest, four, &kEvery, *hdr);
    if (again && again->Update) {
      const uint32_t fam = familyKeyOf(*again->Update);
      const std::string af = addressFamilyFromUpdate(*again->Update);
      {
        std::unique_lock l(c.peersMu);
        for (auto& [_, p] : c.peers) {
          if (p->peerIP != peer) continue;
          auto& set = hdr->IsAdjRIBOut() ? p->addPathTx : p->addPathRx;
          if (!set) set.emplace();
          (*set)[fam] = true;
        }
      }
      if (c.addPathWarned.insert(peer + ":" + af).second) {
        log_.Warn("peer's capabilities are unknown and its NLRI carry path identifiers; reading them with",
                  {L::String("remote", c.remote), L::String("peer", peer), L::String("af", af)});
      }
      rm = std::move(again);
    }
  }
  if (!rm) {
    parseError();
    bool bgpls = false;
    {
      std::lock_guard l(mu_);
      bgpls = c.target && c.target->BGPLSEnabled;
    }
    // A lost UPDATE may have carried link-state objects: the BGP-LS scope refuses.
    log_.Log(bgpls ? L::Level::kWarn : L::Level::kDebug, "failed to parse Route Monitoring",
             std::initializer_list<L::Field>{L::Err(rm.error()), L::String("remote", c.remote), L::String("peer", peer)});
    if (bgpls) latchBGPLSRefusal(c, kRefusalUnparsable);
    return;
  }
  if (!rm->Update) return;
  bgp::Update& u = *rm->Update;
  const Time now = Now();
  c.lastUpdate.store(now.time_since_epoch().count());
  if (m_) m_->UpdatesProcessed().Inc();

  if (!u.AS4Path.empty()) {
    if (ps && ps->fourByteASN) {
      log_.Debug("discarding AS4_PATH received over a 4-octet-AS session (RFC 6793 §6)", {L::String("peer", peer)});
    } else if (u.Aggregator && u.AS4Aggregator && u.Aggregator->ASN != 23456) {
      log_.Debug("discarding AS4_PATH: AGGREGATOR is not AS_TRANS (RFC 6793 §4.2.3)", {L::String("peer", peer)});
    } else {
      u.ASPath = bgp::MergeAS4Path(u.ASPath, u.AS4Path);
    }
  }
  // frr 8.4 exports the Adj-RIB-In of an eBGP peer with the monitored router's own AS
  // (from its sent OPEN) in front of the peer's: read as received, without that hop.
  // A path that merely contains the own AS stays a loop.
  if (ps && hdr->PeerType != 3 && !hdr->IsAdjRIBOut() && bgp::StripExporterLocalAS(u.ASPath, ps->localAS, ps->peerAS)) {
    noteExporterPrependsLocalAS(c, peer);
  }
  if ((u.MPReach && u.MPReach->NLRIUnparsed) || (u.MPUnreach && u.MPUnreach->NLRIUnparsed)) {
    uint16_t afi = u.MPReach ? u.MPReach->AFI : u.MPUnreach->AFI;
    uint8_t safi = u.MPReach ? u.MPReach->SAFI : u.MPUnreach->SAFI;
    if (m_) m_->IncUnsupportedFamily(afi, safi);
    log_.Debug("route monitoring: unsupported address family, NLRI skipped",
               {L::String("peer", peer), L::Int("afi", afi), L::Int("safi", safi)});
  }
  std::string af = addressFamilyFromUpdate(u);
  if (isEndOfRIB(u)) {
    recordEndOfRIB(c, peer, af);
    return;
  }
  if (hasEVPNRoutes(u)) {
    handleEVPNRoutes(c, u, peer, peer_as, *hdr);
    return;
  }
  if (hasLinkStateNLRI(u)) {
    handleLinkState(c, u, *hdr);
    return;
  }

  // The RIB road.
  if (!memo.exactKnown || memo.af != af) {
    memo.exact = nullptr;
    std::shared_lock l(c.peersMu);
    if (auto it = c.peers.find(peer + ":" + af); it != c.peers.end()) memo.exact = it->second.get();
    memo.af = af;
    memo.exactKnown = true;
  }
  peerState* exact = memo.exact;
  if (!exact) {
    // Paths of a peer no Peer Up announced (a Loc-RIB view without its Peer Up, as
    // gobgpd sends it) are counted in an entry of their own, so that the session's
    // totals and a later view change see them. It has no stored peer.
    auto ps_new = std::make_unique<peerState>();
    ps_new->peerIP = peer;
    ps_new->peerAS = peer_as;
    ps_new->fourByteASN = four;
    ps_new->addressFamilies = {af};
    std::unique_lock l(c.peersMu);
    auto [it, _] = c.peers.try_emplace(peer + ":" + af, std::move(ps_new));
    exact = it->second.get();
    ++c.peersGen;
  }
  // Written on this task only (Peer Up), so read without the lock.
  const std::string& peer_db_id = exact->peerID;
  bool sweep = false;
  {
    std::unique_lock l(c.peersMu);
    if (!exact->prefixes) exact->prefixes = std::make_unique<PrefixSet>();
    int64_t& counter = af.rfind("ipv6", 0) == 0 ? c.ribV6 : c.ribV4;
    PrefixSet& set = *exact->prefixes;
    for (const auto& p : u.NLRI) counter += set.Add(p);
    for (const auto& p : u.WithdrawnRoutes) counter -= set.Remove(p);
    if (u.MPReach) {
      for (const auto& p : u.MPReach->NLRI) counter += set.Add(p);
    }
    if (u.MPUnreach) {
      for (const auto& p : u.MPUnreach->Withdrawn) counter -= set.Remove(p);
    }
    auto mono = SteadyClock::now();
    if (!c.lastPrefixCountSweep || mono - *c.lastPrefixCountSweep >= std::chrono::seconds(60)) {
      c.lastPrefixCountSweep = mono;
      sweep = true;
    }
    if (m_) m_->SetRIBEntries(c.label, static_cast<double>(c.ribV4 + c.ribV6));
  }
  if (sweep) persistPeerPrefixCounts(c);

  auto [network, asn] = resolveHierarchy(c);
  if (!c.ribTargetID) c.ribTargetID = targetID(c);
  RIBBatchHeader h{network, asn, c.remoteIP, *c.ribTargetID, now};
  std::vector<std::string>& payloads = c.ribPayloads;
  payloads.clear();
  EncodeRIBBatches(h, u, peer, peer_as, af, peer_db_id, hdr->PeerType == 3, opt_.max_payload, payloads);
  queueRIBPayloads(c, network, asn, payloads);
}

void serverImpl::noteExporterPrependsLocalAS(bmpConn& c, const std::string& peer) {
  if (c.exporterPrependsNoted) return;
  c.exporterPrependsNoted = true;
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  log_.Info("BMP exporter writes the router's own AS in front of eBGP-learned paths; reading them without it",
            {L::String("remote", c.remote), L::String("peer", peer)});
  if (!t) return;
  if (auto s = st_.MarkBMPTargetExporterPrependsLocalAS(c.ctx, t->ID); !s) {
    log_.Warn("failed to record the exporter's own-AS habit on the target",
              {L::Err(s.error()), L::String("target", t->Name)});
  }
}

void serverImpl::queueRIBPayloads(bmpConn& c, const std::string& network, uint32_t asn,
                                  std::vector<std::string>& payloads) {
  if (payloads.empty()) return;
  bool during_dump;
  {
    std::lock_guard l(c.syncMu);
    during_dump = c.dumpStart.has_value();
  }
  if (c.ribSubject.empty()) c.ribSubject = bus::BGPRIBSubject(network, asn, c.remoteIP);
  for (auto& p : payloads) {
    // The subject is left empty: the publisher uses the session's RIB subject.
    if (!queueItem(c, PubItem{PubItem::kRIB, {}, std::move(p), during_dump})) return;
  }
}

void serverImpl::withdrawView(bmpConn& c) {
  struct Gone {
    std::string peer, af;
    uint32_t peerAS = 0;
    bgp::Update u;
  };
  std::vector<Gone> gone;
  {
    std::unique_lock l(c.peersMu);
    for (auto& [key, ps] : c.peers) {
      if (ps->prefixes && ps->prefixes->size() > 0) {
        Gone g{ps->peerIP, key.substr(ps->peerIP.size() + 1), ps->peerAS, {}};
        g.u.WithdrawnRoutes.reserve(ps->prefixes->size());
        ps->prefixes->ForEach([&](const bgp::Prefix& p) { g.u.WithdrawnRoutes.push_back(p); });
        gone.push_back(std::move(g));
      }
      ps->prefixes.reset();
    }
    c.ribV4 = c.ribV6 = 0;
  }
  if (gone.empty()) return;
  auto [network, asn] = resolveHierarchy(c);
  if (!c.ribTargetID) c.ribTargetID = targetID(c);
  RIBBatchHeader h{network, asn, c.remoteIP, *c.ribTargetID, Now()};
  size_t n = 0;
  std::vector<std::string> payloads;
  for (const auto& g : gone) {
    n += EncodeRIBBatches(h, g.u, g.peer, g.peerAS, g.af, "", false, opt_.max_payload, payloads);
  }
  log_.Info("withdrawing the paths of the earlier BMP view", {L::String("remote", c.remote), L::String("view", c.view),
                                                              L::Int("paths", static_cast<int64_t>(n))});
  queueRIBPayloads(c, network, asn, payloads);
}

// ---- End-of-RIB and the initial dump ----

void serverImpl::recordEndOfRIB(bmpConn& c, const std::string& peer, const std::string& af) {
  std::string key = peer + ":" + af;
  // An End-of-RIB of this family can only be the MP_UNREACH form of AFI 16388 / SAFI 71.
  const bool bgpls_eor = af == "link-state";
  bool was = false, complete = false, bgpls_marker = false;
  std::optional<Time> started;
  {
    std::lock_guard l(c.syncMu);
    was = c.synced[key];
    c.synced[key] = true;
    bool all = false;
    {
      std::shared_lock pl(c.peersMu);
      all = !c.peers.empty();
      for (const auto& [k, _] : c.peers) {
        auto it = c.synced.find(k);
        if (it == c.synced.end() || !it->second) {
          all = false;
          break;
        }
      }
    }
    if (all && c.dumpStart) {
      complete = true;
      started = c.dumpStart;
      c.dumpStart.reset();
    }
    if ((bgpls_eor || complete) && !c.bgplsDumpMarkerSent) {
      c.bgplsDumpMarkerSent = true;
      bgpls_marker = true;
    }
  }
  if (bgpls_marker) enqueueBGPLSDumpComplete(c, false);
  if (!was) log_.Info("End-of-RIB received", {L::String("remote", c.remote), L::String("peer", peer), L::String("af", af)});
  persistPeerPrefixCounts(c);
  if (complete) {
    auto d = Now() - *started;
    if (m_) m_->InitialDumpDuration().Observe(std::chrono::duration<double>(d).count());
    auto [v4, v6] = ribCounts(c);
    log_.Info("initial RIB dump complete, all peers synced",
              {L::String("remote", c.remote), L::Duration("duration", d), L::Int("rib_size", v4 + v6)});
    queueSync(c);
  }
}

void serverImpl::queueSync(bmpConn& c) {
  auto [network, asn] = resolveHierarchy(c);
  auto [v4, v6] = ribCounts(c);
  bus::BGPRIBSyncEvent ev;
  ev.Type = bus::kBGPRIBSyncType;
  ev.Timestamp = Now();
  ev.Network = network;
  ev.ASN = asn;
  ev.RouterIP = c.remoteIP;
  ev.TargetID = targetID(c);
  ev.PrefixCountIPv4 = v4;
  ev.PrefixCountIPv6 = v6;
  ev.SessionStart = c.sessionStart.time_since_epoch().count();
  // Behind the dump's batches in the same lane, so that a consumer sweeping what the
  // dump did not mention has seen all of it first.
  PubItem item{PubItem::kSync, bus::BGPSyncSubject(network, asn, c.remoteIP), bus::EncodeJSON(ev), true};
  if (!c.lanes.Put(std::move(item), c.ctx)) {
    c.lossy.store(true);
    syncsWithheld_.fetch_add(1);
    log_.Warn("BGP RIB sync event not sent: the session ended first", {L::String("remote", c.remote)});
  }
}

void serverImpl::eorTimeoutWatcher(bmpConn& c, std::stop_token stop, std::chrono::seconds max_dump) {
  const Time started = Now();
  auto deadline = started + max_dump;
  auto idle = std::min<std::chrono::nanoseconds>(max_dump, opt_.idle_threshold);
  // The BGP-LS lane infers its dump's end only after this long without a BGP-LS
  // object (counted from the Initiation while none came): a link-state dump still
  // streaming when the RIB dump ends, or after the maximum dump time, is not cut short.
  const auto quiet = std::min<std::chrono::nanoseconds>(max_dump, opt_.speaker.quiet);
  bool rib_done = false;
  while (!stop.stop_requested() && !c.ctx.Done()) {
    c.ctx.SleepFor(std::chrono::milliseconds(500));
    if (stop.stop_requested() || c.ctx.Done()) return;
    std::string reason;
    std::chrono::nanoseconds elapsed{};
    bool bgpls_marker = false, done = false;
    {
      std::lock_guard l(c.syncMu);
      Time now = Now();
      if (!rib_done && !c.dumpStart) rib_done = true;  // completed by End-of-RIB
      if (!rib_done) {
        int64_t last = c.lastUpdate.load();
        if (last != 0 && now - Time{std::chrono::nanoseconds(last)} >= idle) reason = "idle";
        else if (now > deadline + std::chrono::nanoseconds(c.heldNs.load())) reason = "timeout";
        if (!reason.empty()) {
          std::shared_lock pl(c.peersMu);
          for (const auto& [k, _] : c.peers) c.synced[k] = true;
          elapsed = now - *c.dumpStart;
          c.dumpStart.reset();
          rib_done = true;
        }
      }
      if (!c.bgplsDumpMarkerSent) {
        const int64_t last_ls = c.lastBGPLSObject.load();
        const Time from = last_ls != 0 ? Time{std::chrono::nanoseconds(last_ls)} : started;
        if (now - from >= quiet) {
          c.bgplsDumpMarkerSent = true;
          bgpls_marker = true;
        }
      }
      done = rib_done && c.bgplsDumpMarkerSent;
    }
    if (bgpls_marker) enqueueBGPLSDumpComplete(c, true);
    if (!reason.empty()) finishInitialDump(c, elapsed, max_dump, reason);
    if (done) return;
  }
}

void serverImpl::finishInitialDump(bmpConn& c, std::chrono::nanoseconds elapsed, std::chrono::seconds max_dump,
                                   const std::string& reason) {
  auto [v4, v6] = ribCounts(c);
  if (reason == "timeout") {
    log_.Warn("EoR timeout: forcing sync for initial RIB dump",
              {L::String("remote", c.remoteIP), L::Duration("elapsed", elapsed), L::Duration("timeout", max_dump),
               L::Int("rib_size", v4 + v6)});
  } else {
    log_.Info("initial RIB dump complete (idle; no End-of-RIB received)",
              {L::String("remote", c.remoteIP), L::Duration("elapsed", elapsed), L::Int("rib_size", v4 + v6)});
  }
  if (m_) m_->InitialDumpDuration().Observe(std::chrono::duration<double>(elapsed).count());
  queueSync(c);
  persistPeerPrefixCounts(c);
}

}  // namespace lantix::bmpserver
