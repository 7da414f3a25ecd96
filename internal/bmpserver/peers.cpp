/*
 * Turns a session's BMP Peer Up, Peer Down and Stats Report messages into changes of its in-memory
 * peer table, events on the bus and rows in the store. The table is keyed by peer address and
 * address family, and `peerID` ties an entry to its stored row: Peer Up sets it after the row is
 * written, and the later store updates skip entries where it is still empty. State is copied or
 * changed under `peersMu`, `syncMu` or `mu_`, and the store and bus calls run after the lock is
 * released. A failed store or bus call is logged or ignored and does not undo the in-memory
 * change.
 */
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>

#include "internal/base/ipaddr.h"
#include "internal/bmpserver/ribjson.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

namespace {

// A header with both timestamp fields zero yields `Time{}`, which callers compare against to mean
// that the router gave no time. Otherwise the parts add up: 10 s and 500000 µs become 10.5 s.
Time headerTime(const bmp::PerPeerHeader& h) {
  if (h.TimestampSec == 0 && h.TimestampMicro == 0) return Time{};
  return Time{std::chrono::seconds(h.TimestampSec) + std::chrono::microseconds(h.TimestampMicro)};
}

// A prefix test, so every family whose name starts with "ipv6" counts towards `ribV6` and any
// other family towards `ribV4`.
bool isV6Family(const std::string& af) { return af.rfind("ipv6", 0) == 0; }

// The per-peer header and the message behind it (Peer Up or Peer Down); a message that
// does not parse is logged, counted as a parse error and yields nothing.
template <class Parse>
auto parsePeerMessage(logging::Logger& log, const std::string& remote, std::span<const uint8_t> body,
                      std::string_view kind, Parse parse, const std::function<void()>& parse_error)
    -> std::optional<std::pair<bmp::PerPeerHeader, typename decltype(parse(body, bmp::PerPeerHeader{}))::value_type>> {
  if (body.size() < bmp::kPerPeerHeaderLen) {
    // The length is checked first because the message is later cut out with `subspan`, whose
    // offset must lie within the body.
    log.Warn(fmt::format("{} payload too short for per-peer header", kind), {L::String("remote", remote)});
    parse_error();
    return std::nullopt;
  }
  auto hdr = bmp::ParsePerPeerHeader(body);
  if (!hdr) {
    log.Warn("failed to parse per-peer header", {L::Err(hdr.error()), L::String("remote", remote)});
    parse_error();
    return std::nullopt;
  }
  auto m = parse(body.subspan(bmp::kPerPeerHeaderLen), *hdr);
  if (!m) {
    log.Warn(fmt::format("failed to parse {}", kind), {L::Err(m.error()), L::String("remote", remote)});
    parse_error();
    return std::nullopt;
  }
  return std::pair{*hdr, std::move(*m)};
}

}  // namespace

// Both counts are read under one shared lock, so the pair belongs to the same moment.
std::pair<int64_t, int64_t> serverImpl::ribCounts(bmpConn& c) {
  std::shared_lock l(c.peersMu);
  return {c.ribV4, c.ribV6};
}

// Works in a fixed order: the peer table first, then the AS check, the bus event, the stored peer
// rows and last the local interface. A wrong AS ends it after the table is updated, and a session
// without a target or device ends it after the event, so in both cases the entries stay in memory
// with an empty `peerID`.
void serverImpl::handlePeerUp(bmpConn& c, std::span<const uint8_t> body) {
  auto parsed = parsePeerMessage(log_, c.remote, body, "Peer Up", bmp::ParsePeerUp, [this] { parseError(); });
  if (!parsed) return;
  const auto& [hdr, m] = *parsed;
  resolveTargetDeviceFromBGPID(c, m.SentOpen);
  std::string peer = hdr.PeerAddress.String();
  // Four-byte AS numbers count as negotiated only when both OPENs carried the capability. If just
  // one side did, the peer's AS comes from the per-peer header.
  bool four = m.SentOpen && m.ReceivedOpen && m.SentOpen->FourByteASN != 0 && m.ReceivedOpen->FourByteASN != 0;
  uint32_t peer_as = four ? m.ReceivedOpen->FourByteASN : hdr.PeerAS;
  auto rx = m.NegotiatedAddPathRx();
  auto tx = m.NegotiatedAddPathTx();
  std::vector<std::string> fams;
  if (m.ReceivedOpen) {
    for (const auto& mp : m.ReceivedOpen->MPCaps) fams.push_back(afiSafiToString(mp.AFI, mp.SAFI));
  }
  // A peer that announced no multiprotocol capability, or whose OPEN is absent, still gets one
  // entry, as plain IPv4.
  if (fams.empty()) fams.push_back("ipv4");
  std::string rid = FormatIPv4(hdr.PeerBGPID.data());
  uint32_t router_as = 0;
  // The sent OPEN is the router's own, so it gives the router's AS. The capability is preferred
  // because `MyAS` has only 16 bits: a router in AS 65550 puts the placeholder 23456 there.
  if (m.SentOpen) router_as = m.SentOpen->FourByteASN ? m.SentOpen->FourByteASN : m.SentOpen->MyAS;
  const bool caps_unknown = !m.SentOpen || !m.ReceivedOpen;
  if (caps_unknown) {
    // The router's AS is the one its target is configured under; the AS width is the
    // per-peer header's, ADD-PATH is learnt from the Route Monitoring messages.
    router_as = resolveHierarchy(c).second;
    four = !hdr.IsLegacyASPath();
    // `insert` reports true only for an address not seen before in this session, so a flapping
    // peer is warned about once.
    if (c.peerUpWithoutOpenWarned.insert(peer).second) {
      log_.Warn("BMP Peer Up without its OPEN messages: the session's capabilities are unknown, taken from what "
                "the stream shows",
                {L::String("remote", c.remote), L::String("peer_ip", peer), L::Int("peer_as", peer_as)});
    }
  }
  std::string local_ip = m.LocalAddress.String();
  {
    std::unique_lock l(c.peersMu);
    for (const auto& af : fams) {
      auto key = peer + ":" + af;
      // A repeated Peer Up replaces the entry, and the new one starts without a prefix set. The
      // old set's size must leave the session total first, or those paths would be counted again
      // when they are re-announced: with 1000 IPv4 paths of which this peer holds 300, the total
      // drops to 700.
      if (auto it = c.peers.find(key); it != c.peers.end() && it->second->prefixes) {
        (isV6Family(af) ? c.ribV6 : c.ribV4) -= static_cast<int64_t>(it->second->prefixes->size());
      }
      auto ps = std::make_unique<peerState>();
      ps->peerIP = peer;
      ps->peerAS = peer_as;
      ps->localIP = local_ip;
      ps->localAS = router_as;
      ps->fourByteASN = four;
      ps->addPathRx = rx;
      ps->addPathTx = tx;
      ps->addressFamilies = fams;
      ps->peerRouterID = rid;
      ps->addPathNeg = rx.has_value() || tx.has_value();
      ps->capsUnknown = caps_unknown;
      c.peers[key] = std::move(ps);
    }
    // `peerMemo` keeps raw pointers to entries, and the assignments above may have destroyed some
    // of them. Raising the generation while the lock is held marks those pointers as stale.
    ++c.peersGen;
  }
  std::string fam_text;
  for (const auto& f : fams) fam_text += (fam_text.empty() ? "" : ",") + f;
  log_.Info("BMP Peer Up", {L::String("remote", c.remote), L::String("peer_ip", peer), L::Int("peer_as", peer_as),
                            L::String("address_families", fam_text), L::Bool("add_path", rx.has_value()),
                            L::Bool("four_byte_asn", four), L::String("peer_router_id", rid)});
  auto [network, asn] = resolveHierarchy(c);
  std::optional<store::BMPTarget> t;
  {
    // The target is guarded by `mu_` while the session runs, so a copy is taken and the slow calls
    // below work without the lock.
    std::lock_guard l(mu_);
    t = c.target;
  }
  // A zero on either side means the AS is not known and passes. Without the OPENs `router_as` was
  // itself taken from the hierarchy, so the check can only trip on an AS the router reported.
  if (router_as != 0 && asn != 0 && router_as != asn) {
    log_.Error("BMP wrong-AS detected",
               {L::String("target", c.label), L::Int("router_as", router_as), L::Int("configured_as", asn)});
    if (t) {
      (void)st_.UpdateBMPTargetState(
          c.ctx, t->ID, "error", fmt::format("Router reports AS {} but target configured under AS {}", router_as, asn));
    }
    return;
  }
  bus::BGPPeerStateEvent ev;
  ev.Type = bus::kBGPPeerStateType;
  ev.Timestamp = headerTime(hdr);
  ev.Network = network;
  ev.ASN = asn;
  ev.RouterIP = c.remoteIP;
  ev.TargetID = t ? t->ID : "";
  ev.PeerIP = peer;
  ev.PeerAS = peer_as;
  ev.LocalIP = local_ip;
  ev.LocalAS = router_as;
  ev.State = bus::kBGPPeerStateUp;
  ev.AddressFamilies = fams;
  // Only the receive direction decides this flag, while the entry's `addPathNeg` is also true for
  // transmit alone.
  ev.AddPathNegotiated = rx.has_value();
  ev.PeerRouterID = rid;
  if (auto s = bus::PublishJSON(mb_, bus::BGPPeerSubject(network, asn, c.remoteIP), ev); !s) {
    log_.Warn("failed to publish BGP Peer Up event", {L::Err(s.error())});
  }
  // Stored peers belong to a device. Without one the session works from memory and the event
  // already sent.
  if (!t || !t->DeviceID) return;
  std::optional<int32_t> hold, keepalive;
  if (m.SentOpen && m.ReceivedOpen) {
    // BGP uses the smaller of the two hold times, and a third of it as keepalive interval: 180 and
    // 90 give 90 and 30. A hold time of 0 turns keepalives off, so the interval stays unset.
    hold = std::min(m.SentOpen->HoldTime, m.ReceivedOpen->HoldTime);
    if (*hold > 0) keepalive = *hold / 3;
  }
  std::map<std::string, std::string> ids;
  for (const auto& af : fams) {
    if (!store::BGPAddressFamilyStored(af)) {
      log_.Info("BGP peer family kept in memory only (not a stored family)",
                {L::String("peer_ip", peer), L::String("af", af)});
      continue;
    }
    store::BGPPeer p;
    p.DeviceID = *t->DeviceID;
    p.ASID = t->ASID;
    p.PeerIP = peer;
    p.PeerAS = peer_as;
    p.LocalIP = local_ip;
    if (router_as) p.LocalAS = router_as;
    // An unknown router AS of 0 is never taken as a match, so such a peer is stored as "ebgp".
    p.PeerType = (router_as != 0 && peer_as == router_as) ? "ibgp" : "ebgp";
    p.AddressFamily = af;
    p.State = "up";
    p.PeerRouterID = rid;
    p.PeerBGPID = rid;
    p.AddPathsNegotiated = rx.has_value();
    p.HoldTime = hold;
    p.KeepaliveInterval = keepalive;
    p.BMPTargetID = t->ID;
    p.Source = "bmp";
    if (auto s = st_.UpsertBGPPeer(c.ctx, p); !s) {
      log_.Debug("failed to upsert BGP peer", {L::String("peer_ip", peer), L::String("af", af), L::Err(s.error())});
      continue;
    }
    // The ID is read from `p` after the upsert. A family whose upsert failed gets no ID here and
    // no history record.
    ids[af] = p.ID;
    recordPeerHistory(c, peer, af, peer_as, p.PeerType, "up", p.ID, headerTime(hdr));
  }
  {
    // The lock is taken a second time because the upserts ran without it. `find` is used so that a
    // key no longer in the table is not created again as an empty pointer.
    std::unique_lock l(c.peersMu);
    for (const auto& [af, id] : ids) {
      if (auto it = c.peers.find(peer + ":" + af); it != c.peers.end()) it->second->peerID = id;
    }
  }
  // An unspecified address identifies no interface, so no stub is made for it.
  if (local_ip.empty() || local_ip == "0.0.0.0" || local_ip == "::") return;
  store::Interface iface;
  iface.DeviceID = *t->DeviceID;
  iface.IPAddress = local_ip;
  iface.Source = "bgp";
  iface.LinkType = "bgp";
  if (auto s = st_.UpsertBGPInterface(c.ctx, iface); !s) {
    log_.Debug("failed to create BGP stub interface", {L::String("peer_ip", peer), L::String("local_ip", local_ip)});
  }
}

// Removes every family entry of the peer's address and keeps what the later steps need in `down`,
// since the entries are gone by then. A peer that was not in the table still produces the log line
// and the event, and the store loops have nothing to do.
void serverImpl::handlePeerDown(bmpConn& c, std::span<const uint8_t> body) {
  auto parsed = parsePeerMessage(log_, c.remote, body, "Peer Down", bmp::ParsePeerDown, [this] { parseError(); });
  if (!parsed) return;
  const auto& [hdr, m] = *parsed;
  std::string peer = hdr.PeerAddress.String();
  struct downPeer {
    std::string af;
    uint32_t peerAS, localAS;
    std::string peerID;
  };
  std::vector<downPeer> down;
  std::vector<std::string> keys;
  {
    std::unique_lock l(c.peersMu);
    for (auto it = c.peers.begin(); it != c.peers.end();) {
      if (it->second->peerIP != peer) {
        ++it;
        continue;
      }
      // The family is what follows the address and one colon. Cutting by the address length rather
      // than at a colon matters for IPv6 peers: "2001:db8::1:ipv4" has 11 characters of address,
      // so the family starts at index 12.
      std::string af = it->first.substr(peer.size() + 1);
      keys.push_back(it->first);
      down.push_back({af, it->second->peerAS, it->second->localAS, it->second->peerID});
      if (it->second->prefixes) (isV6Family(af) ? c.ribV6 : c.ribV4) -= static_cast<int64_t>(it->second->prefixes->size());
      it = c.peers.erase(it);
    }
    ++c.peersGen;
  }
  {
    std::lock_guard l(c.syncMu);
    // `synced` uses the same keys as the peer table. Dropping them makes a peer that returns start
    // without its old mark.
    for (const auto& k : keys) c.synced.erase(k);
  }
  std::string detail;
  if (m.Notification) {
    detail = fmt::format("reason={} NOTIFICATION={}/{}", m.Reason, m.Notification->Code, m.Notification->Subcode);
  } else if (m.Reason == 2) {
    // Reason 2 is the local close without a NOTIFICATION, where BMP sends an FSM event code
    // instead.
    detail = fmt::format("reason={} FSM={}", m.Reason, m.FSMCode);
  } else {
    detail = fmt::format("reason={}", m.Reason);
  }
  log_.Info("BMP Peer Down", {L::String("remote", c.remote), L::String("peer_ip", peer), L::String("detail", detail)});
  auto [network, asn] = resolveHierarchy(c);
  bus::BGPPeerStateEvent ev;
  ev.Type = bus::kBGPPeerStateType;
  ev.Timestamp = headerTime(hdr);
  ev.Network = network;
  ev.ASN = asn;
  ev.RouterIP = c.remoteIP;
  ev.TargetID = targetID(c);
  ev.PeerIP = peer;
  ev.PeerAS = hdr.PeerAS;
  ev.State = bus::kBGPPeerStateDown;
  if (auto s = bus::PublishJSON(mb_, bus::BGPPeerSubject(network, asn, c.remoteIP), ev); !s) {
    log_.Warn("failed to publish BGP Peer Down event", {L::Err(s.error())});
  }
  // The SR Policy objects learnt from this peer go with it: the marker names them by
  // the start their policy sources share.
  if (auto marker = newBGPLSMarker(c)) {
    marker->PolicyPeerEnded = true;
    marker->PolicyPeer = peer;
    marker->PolicySource = bgplsPolicySourcePrefix(hdr);
    // A marker that could not be queued sets the session's BGP-LS refusal latch, so the loss
    // leaves a trace in its state.
    if (!enqueueBGPLSMarker(c, *marker, c.ctx)) latchBGPLSRefusal(c, kRefusalDroppedInTransit);
  }
  for (const auto& d : down) {
    // An empty ID means no row was stored for this family, so there is none to mark down.
    if (d.peerID.empty()) continue;
    std::optional<int32_t> code, sub;
    if (m.Notification) {
      code = m.Notification->Code;
      sub = m.Notification->Subcode;
    }
    if (auto s = st_.UpdateBGPPeerState(c.ctx, d.peerID, "down", code, sub); !s) {
      log_.Debug("failed to mark BGP peer down", {L::String("peer_id", d.peerID)});
    }
  }
  for (const auto& d : down) {
    recordPeerHistory(c, peer, d.af, d.peerAS, d.peerAS == d.localAS ? "ibgp" : "ebgp", "down", d.peerID,
                      headerTime(hdr));
  }
}

// Writes one up or down transition for a peer and family. It does nothing without a target and
// device, for a family that is not stored, or when the target's history mode is not one of those
// listed below.
void serverImpl::recordPeerHistory(bmpConn& c, const std::string& peer_ip, const std::string& af, uint32_t peer_as,
                                   const std::string& peer_type, const std::string& state, const std::string& peer_id,
                                   Time event_time) {
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t || !t->DeviceID) return;
  if (!store::BGPAddressFamilyStored(af)) return;
  if (event_time == Time{}) {
    // A transition needs a time to be placed in the history, so the arrival time stands in for a
    // missing one. The metric counts this before the history mode is looked at.
    event_time = Now();
    if (m_) m_->ZeroTimestamps().Inc();
  }
  if (t->HistoryMode != "full" && t->HistoryMode != "best_path" && t->HistoryMode != "best_path_peer") return;
  store::BGPPeerInterval in;
  in.DeviceID = *t->DeviceID;
  in.ASID = t->ASID;
  in.PeerIP = peer_ip;
  in.PeerAS = peer_as;
  in.PeerType = peer_type;
  in.AddressFamily = af;
  in.State = state;
  in.BMPTargetID = t->ID;
  if (!peer_id.empty()) in.PeerID = peer_id;
  in.EventTime = event_time;
  // The background context keeps this write independent of the session's own, so a session that is
  // ending can still record its last transitions.
  if (auto s = st_.RecordBGPPeerTransition(Context::Background(), in); !s) {
    log_.Debug("failed to record BGP peer history",
               {L::String("peer_ip", peer_ip), L::String("af", af), L::Err(s.error())});
  }
}

// Records an "up" transition for each peer the store lists as up, target by target. A failure
// skips only that target or peer, and only the successful records are counted.
void serverImpl::seedPeerHistory(const Context& ctx) {
  auto targets = st_.ListEnabledBMPTargets(ctx);
  if (!targets) {
    log_.Warn("D-SEED: list BMP targets for peer history failed", {L::Err(targets.error())});
    return;
  }
  // Taken once, so all seeded intervals share the same start.
  Time now = Now();
  int seeded = 0;
  for (const auto& t : *targets) {
    if (t.HistoryMode == "off" || !t.DeviceID) continue;
    store::PaginationParams page;
    // A single page is read per target, so this limit is also the most peers that can be seeded
    // for one.
    page.Limit = 1000000;
    store::BGPPeerFilter f;
    f.TargetID = t.ID;
    f.State = "up";
    auto peers = st_.ListBGPPeers(ctx, page, f);
    if (!peers) {
      log_.Warn("D-SEED: list up peers failed", {L::String("target", t.Name)});
      continue;
    }
    for (const auto& p : peers->first) {
      store::BGPPeerInterval in;
      in.DeviceID = p.DeviceID;
      in.ASID = p.ASID;
      in.PeerIP = p.PeerIP;
      in.PeerAS = p.PeerAS;
      in.PeerType = p.PeerType;
      in.AddressFamily = p.AddressFamily;
      in.PrefixesReceived = p.PrefixesReceived;
      in.State = "up";
      in.BMPTargetID = t.ID;
      in.PeerID = p.ID;
      in.EventTime = now;
      // Tells these records from the live ones, for which `recordPeerHistory` sets no origin.
      in.Origin = "seed";
      if (auto s = st_.RecordBGPPeerTransition(ctx, in); !s) {
        log_.Debug("D-SEED: record peer interval failed", {L::String("peer_ip", p.PeerIP)});
        continue;
      }
      ++seeded;
    }
  }
  if (seeded > 0) log_.Info("D-SEED: BGP peer history seeded from up sessions", {L::Int("seeded", seeded)});
}

// Writes only the counts that changed since they were last stored, in three steps: collect under
// the shared lock, write to the store unlocked, then note under the exclusive lock what was
// written. A failed write is not noted, so the next call tries it again.
void serverImpl::persistPeerPrefixCounts(bmpConn& c) {
  struct upd {
    peerState* ps;
    std::string id;
    int64_t count;
  };
  std::vector<upd> ups;
  bool due = false;
  int64_t v4 = 0, v6 = 0;
  std::string tid = targetID(c);
  {
    std::shared_lock l(c.peersMu);
    for (auto& [_, ps] : c.peers) {
      if (ps->peerID.empty() || !ps->prefixes) continue;
      auto n = static_cast<int64_t>(ps->prefixes->size());
      // The last stored count starts at -1, so a new entry's count is written once even when it is
      // 0.
      if (n != ps->lastPersistedPrefixes) ups.push_back({ps.get(), ps->peerID, n});
    }
    v4 = c.ribV4;
    v6 = c.ribV6;
    due = !tid.empty() && (v4 != c.lastStatsV4 || v6 != c.lastStatsV6);
  }
  if (ups.empty() && !due) return;
  std::vector<const upd*> ok;
  for (const auto& u : ups) {
    if (auto s = st_.UpdateBGPPeerPrefixCount(c.ctx, u.id, static_cast<int32_t>(u.count)); !s) {
      log_.Debug("failed to persist peer prefix count", {L::String("peer_id", u.id)});
    } else {
      // These are pointers into `ups`, which must not grow or move from here on.
      ok.push_back(&u);
    }
  }
  bool target_ok = false;
  if (due) {
    if (auto s = st_.UpdateBMPTargetStats(c.ctx, tid, static_cast<int32_t>(v4), static_cast<int32_t>(v6)); !s) {
      log_.Debug("failed to update BMP target stats", {L::Err(s.error())});
    } else {
      target_ok = true;
    }
  }
  if (ok.empty() && !target_ok) return;
  {
    std::unique_lock l(c.peersMu);
    for (const auto* u : ok) {
      // Only entries still in the table: a Peer Down may have removed one meanwhile.
      for (auto& [_, ps] : c.peers) {
        // Notes the count that was written, not the present size. If 700 was stored and the set
        // has since grown to 720, the next call sees the difference and writes again. The saved
        // pointer is only compared here, since its entry may no longer exist.
        if (ps.get() == u->ps) ps->lastPersistedPrefixes = u->count;
      }
    }
    if (target_ok) {
      c.lastStatsV4 = v4;
      c.lastStatsV6 = v6;
    }
  }
  // Reached only when at least one of the writes above succeeded.
  checkMemoryBudget();
}

// Each report that parses is published. A stored sample is taken less often, and the prefix counts
// are brought up to date at the end whether or not a sample was due.
void serverImpl::handleStatsReport(bmpConn& c, std::span<const uint8_t> body) {
  if (body.size() < bmp::kPerPeerHeaderLen) {
    parseError();
    return;
  }
  auto hdr = bmp::ParsePerPeerHeader(body);
  if (!hdr) {
    parseError();
    return;
  }
  auto r = bmp::ParseStatsReport(body.subspan(bmp::kPerPeerHeaderLen), *hdr);
  if (!r) {
    log_.Debug("failed to parse Stats Report", {L::Err(r.error()), L::String("remote", c.remote)});
    parseError();
    return;
  }
  auto counter = [&](uint16_t type) -> std::optional<int64_t> {
    auto it = r->Counters.find(type);
    if (it == r->Counters.end()) return std::nullopt;
    return static_cast<int64_t>(it->second);
  };
  auto per_af = [&](uint16_t type) -> std::optional<int64_t> {
    if (!r->PerAFISAFI) return std::nullopt;
    // AFI 1 with SAFI 1 is IPv4 unicast, so per-family counters of other families are not used.
    auto it = r->PerAFISAFI->find(bmp::AFISAFIKey{type, 1, 1});
    if (it == r->PerAFISAFI->end()) return std::nullopt;
    return static_cast<int64_t>(it->second);
  };
  auto [network, asn] = resolveHierarchy(c);
  bus::BGPStatsEvent ev;
  ev.Type = bus::kBGPStatsType;
  ev.Timestamp = headerTime(*hdr);
  ev.Network = network;
  ev.ASN = asn;
  ev.RouterIP = c.remoteIP;
  ev.TargetID = targetID(c);
  ev.PeerIP = hdr->PeerAddress.String();
  ev.PeerAS = hdr->PeerAS;
  // The per-family counter wins over the router-wide one, and 0 stands for neither: 500 under type
  // 9 and 800 under type 7 give 500. A reader of the event cannot tell a missing counter from a
  // true zero.
  ev.AdjRIBIn = per_af(9).value_or(counter(7).value_or(0));
  ev.LocRIB = per_af(10).value_or(counter(8).value_or(0));
  ev.PrefixesRejected = counter(0).value_or(0);
  ev.ASPathLoops = counter(4).value_or(0);
  if (auto s = bus::PublishJSON(mb_, bus::BGPStatsSubject(network, asn, c.remoteIP), ev); !s) {
    log_.Warn("failed to publish BGP Stats event", {L::Err(s.error())});
  }
  // The sample: at most one per peer entry every 30 s.
  bool want_v6 = hdr->IsIPv6();
  std::string peer_id;
  {
    std::unique_lock l(c.peersMu);
    peerState* chosen = nullptr;
    peerState* first = nullptr;
    for (auto& [key, ps] : c.peers) {
      if (ps->peerIP != ev.PeerIP || ps->peerID.empty()) continue;
      if (!first) first = ps.get();
      bool v6 = isV6Family(key.substr(ev.PeerIP.size() + 1));
      // The entry whose family matches the peer address's IP version is preferred. If there is
      // none, the first stored entry met is used, in the map's unspecified order.
      if (v6 == want_v6) {
        chosen = ps.get();
        break;
      }
    }
    if (!chosen) chosen = first;
    auto now = SteadyClock::now();
    if (chosen && (!chosen->lastStatSample || now - *chosen->lastStatSample >= std::chrono::seconds(30))) {
      // The time is set under the lock and before the insert, so a failed insert also waits out
      // the interval. After a sample at 0 s, a report at 29 s adds none and one at 30 s does.
      chosen->lastStatSample = now;
      peer_id = chosen->peerID;
    }
  }
  if (!peer_id.empty()) {
    store::BGPPeerStatSample s;
    s.PeerID = peer_id;
    s.RecordedAt = ev.Timestamp;
    auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(s.RecordedAt)).year();
    // A router with an unset clock may report a time near 1970. Any year before 2000 is replaced
    // by the present time in the stored sample, while the event already published keeps the
    // router's value.
    if (s.RecordedAt == Time{} || year < std::chrono::year(2000)) s.RecordedAt = Now();
    s.PrefixesRejected = ev.PrefixesRejected;
    s.ASPathLoops = ev.ASPathLoops;
    s.AdjRIBIn = ev.AdjRIBIn;
    s.LocRIB = ev.LocRIB;
    if (auto st = st_.InsertBGPPeerStatSample(c.ctx, s); !st) {
      log_.Debug("failed to persist peer stat sample", {L::String("peer_id", peer_id), L::Err(st.error())});
    }
  }
  persistPeerPrefixCounts(c);
}

}  // namespace lantix::bmpserver
