// EVPN routes from the BMP server: instances, members and Ethernet segments into the
// store, MAC/IP routes into the count aggregator and the mobility tracker, the peer
// claims that let a downed peer's memberships be swept, and the MAC-move and PE-lost
// symptom events.
#include <map>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"

namespace lantix::engine {

namespace {

// The PE a withdrawn membership meant. A withdrawal carries no next hop, so rule A
// falls back to the route's IP field or the RD's host part, which need not be the next
// hop the announcement gave (a PE announcing from an interface address). When the peer
// holds no claim for that PE under the RD but exactly one other, that one is meant.
std::string withdrawnMembershipPE(evpnEngineState& ev, const std::string& targetID, const std::string& peerIP,
                                  const std::string& rd, const std::string& rulePE) {
  // The lock covers only this lookup and is released on return, so the caller can go on to
  // dropEVPNPeerClaim, which takes the same mutex.
  std::lock_guard lock(ev.peerIdxMu);
  auto t = ev.peerIdx.find(targetID);
  if (t == ev.peerIdx.end()) return rulePE;
  auto p = t->second.find(peerIP);
  // An exact claim for the rule's PE settles it, and a peer without claims leaves nothing to
  // correct. In both cases the rule's answer stands, even if it is empty.
  if (p == t->second.end() || p->second.contains(evpnPeerClaim{rd, rulePE})) return rulePE;
  // Example: the rule gives PE A, but the peer's claims under this RD hold just PE B, so B is
  // returned. With claims for B and C the result is A again. Claims under other RDs do not count
  // towards the one allowed match.
  const evpnPeerClaim* only = nullptr;
  for (const auto& c : p->second) {
    if (c.rd != rd) continue;
    if (only) return rulePE;  // more than one: no guess
    only = &c;
  }
  return only ? only->peAddr : rulePE;
}

}  // namespace

// ---- scopes ----

std::optional<evpnScope> Engine::evpnScopeForTarget(const Context& ctx, const std::string& targetID) {
  {
    // The shared lock ends with this block, so the store lookups below run without holding
    // scopeMu. The cached scope is copied into the return value while the lock is still held.
    std::shared_lock lock(evpn_->scopeMu);
    if (auto it = evpn_->scopes.find(targetID); it != evpn_->scopes.end()) return it->second;
  }
  auto t = store_.GetBMPTarget(ctx, targetID);
  // Neither failure path writes to the cache, so an unknown target or AS is looked up again on the
  // next call and starts working once the store knows it.
  if (!t) {
    log_.Debug("evpn: unknown BMP target", {logging::Err(t.error()), logging::String("target_id", targetID)});
    return std::nullopt;
  }
  auto as = store_.GetAS(ctx, t->ASID);
  if (!as) {
    log_.Debug("evpn: unknown AS for BMP target", {logging::Err(as.error()), logging::String("as_id", t->ASID)});
    return std::nullopt;
  }
  // A target without a device gets an empty device ID here, which later goes into the candidate
  // list for areaForDevices.
  evpnScope s{t->ASID, as->NetworkID, t->DeviceID.value_or("")};
  std::unique_lock lock(evpn_->scopeMu);
  evpn_->scopes[targetID] = s;
  return s;
}

void Engine::evpnTargetUpdated(const std::string& targetID) {
  std::unique_lock lock(evpn_->scopeMu);
  // An empty target ID forgets every cached scope; otherwise just the one is dropped. The next
  // evpnScopeForTarget call then reads the store again.
  if (targetID.empty()) evpn_->scopes.clear();
  else evpn_->scopes.erase(targetID);
}

// ---- batches ----

void Engine::handleEVPNRIB(const Context& ctx, std::string_view data) {
  auto batch = bus::DecodeJSON<bus::EVPNRouteBatch>(data);
  if (!batch) {
    log_.Warn("evpn: malformed route batch", {logging::Err(batch.error())});
    return;
  }
  if (batch->TargetID.empty() || batch->Routes.empty()) return;
  auto scope = evpnScopeForTarget(ctx, batch->TargetID);
  if (!scope) return;
  if (batch->Truncated) {
    log_.Debug("evpn: target over max_evpn_routes budget \u2014 view truncated",
               {logging::String("target_id", batch->TargetID)});
  }
  const std::string& target = batch->TargetID;
  // Moves are collected over the whole batch and handed on after the loop, so their events go to
  // the store in a single insert.
  std::vector<evpnMove> moves;
  // Unmodeled routes are counted by type, so a batch with 500 routes of type 5 gives one log line
  // with count 500 instead of 500 lines.
  std::map<int, int64_t> skipped;
  for (const auto& r : batch->Routes) {
    switch (r.RouteType) {
      case 1:
      case 3: {
        // A type 1 route with the per-segment tag describes an Ethernet segment, not membership in
        // an instance, so it must leave before the membership code below. Its withdrawal changes
        // nothing here, as is the case for type 4.
        if (r.RouteType == 1 && r.EthernetTag == kEVPNPerSegmentTag) {
          if (!r.IsWithdrawn && !r.ESI.empty()) evpnUpsertSegment(ctx, *scope, r);
          break;
        }
        std::string pe = evpnPEByRuleA(r);
        if (r.IsWithdrawn) {
          // The PE must be resolved while the claim still exists, because the resolution reads the
          // claims that the next line erases. The resolved PE is then used for both the claim and
          // the member, so the two stay in step. This can also fill in a PE that the rule left
          // empty.
          pe = withdrawnMembershipPE(*evpn_, target, r.PeerIP, r.RD, pe);
          dropEVPNPeerClaim(target, r.PeerIP, r.RD, pe);
          evpnMemberDown(ctx, *scope, target, r.RD, pe);
        } else {
          // Type 3 marks the instance as ELAN; a type 1 route that gets this far is a per-EVI one
          // and marks it as VPWS.
          evpnUpsertMembership(ctx, *scope, target, r,
                               r.RouteType == 3 ? store::kEVPNServiceELAN : store::kEVPNServiceVPWS);
          recordEVPNPeerClaim(target, r.PeerIP, r.RD, pe);
        }
        break;
      }
      case 2: {
        std::string pe = evpnPEByRuleB(r);
        if (r.IsWithdrawn) {
          // A withdrawal carries no next hop, so its PE is the RD's host part, which
          // need not be the next hop the announcement gave (a PE whose RD names its
          // router ID but whose routes come from an interface address). When that
          // member does not hold the MAC, the member of the RD that does is meant.
          if (pe.empty() || !evpn_->agg.removeMAC(target, r.RD, pe, r.MAC)) {
            // Example: the RD's host part gives PE A, but the MAC was counted under PE B.
            // removeMAC finds nothing for A, removeMACByRD answers B, and the mobility tracker is
            // told that B withdrew. If no member holds the MAC, pe keeps the rule's value.
            if (std::string held = evpn_->agg.removeMACByRD(target, r.RD, r.MAC); !held.empty()) pe = held;
          }
          if (!pe.empty()) evpn_->moves.withdraw(scope->asID, r.RD, r.MAC, pe);
          break;
        }
        // Without a PE the MAC can be neither counted for a member nor compared with an earlier
        // location, so the route is passed over.
        if (pe.empty()) break;
        evpn_->agg.addMAC(target, r.RD, pe, scope->asID, r.VNIOrLabel, r.MAC, r.IP, batch->SessionStart);
        auto [move, capped] = evpn_->moves.observe(scope->asID, r, pe);
        if (move) moves.push_back(std::move(*move));
        if (capped) {
          log_.Warn("evpn: EVI move-tracker capped \u2014 mobility detection truncated for new MACs",
                    {logging::String("evi", rtKeyOf(r.RTs)),
                     logging::Int("cap", static_cast<int64_t>(kEVPNInstanceMACCap))});
        }
        break;
      }
      case 4:
        if (!r.IsWithdrawn && !r.ESI.empty()) evpnUpsertSegment(ctx, *scope, r);
        break;
      default:
        ++skipped[r.RouteType];
    }
  }
  for (const auto& [type, n] : skipped) {
    log_.Info("evpn: route type not modeled \u2014 skipped (RT-5/L3-EVPN prefix modeling is a separate feature)",
              {logging::String("target_id", target), logging::Int("route_type", type), logging::Int("count", n)});
  }
  if (!moves.empty()) evpnEmitMacMoves(ctx, *scope, target, moves);
}

// Writes the instance first, since the member row needs its ID. A route whose PE cannot be
// determined still leaves the instance and its route targets in the store, but no member.
void Engine::evpnUpsertMembership(const Context& ctx, const evpnScope& scope, const std::string& targetID,
                                  const bus::EVPNRouteUpdate& r, std::string_view kind) {
  store::EVPNInstance inst;
  inst.ASID = scope.asID;
  inst.TargetID = targetID;
  inst.RD = r.RD;
  inst.ServiceKind = std::string(kind);
  inst.Encap = r.Encap;
  auto id = store_.UpsertEVPNInstance(ctx, inst, r.RTs);
  if (!id) {
    log_.Warn("evpn: instance upsert failed", {logging::Err(id.error()), logging::String("rd", r.RD)});
    return;
  }
  // This is the same rule the batch handler applies to an announcement, so the member row and the
  // peer claim recorded for it carry the same PE address. Later withdrawals and sweeps depend on
  // that match.
  const std::string pe = evpnPEByRuleA(r);
  if (pe.empty()) return;
  store::EVPNMember m;
  if (!r.SRv6Services.empty()) {
    // dump() throws on strings that are not valid UTF-8. The catch gives up this one member and
    // lets the rest of the batch continue.
    try {
      bus::Json services = bus::Json::array();
      for (const auto& s : r.SRv6Services) services.push_back(s);
      m.SRv6Services = services.dump();
    } catch (const std::exception& e) {
      log_.Warn("evpn: encode SRv6 services", {logging::Err(Error(Code::kInternal, e.what()))});
      return;
    }
  }
  // The device link is optional: if the lookup fails or finds nothing, the member is still
  // written, just without a device ID.
  if (auto dev = store_.GetDeviceIDByAnyAddress(ctx, scope.networkID, pe); dev && !dev->empty()) m.PEDeviceID = *dev;
  m.InstanceID = *id;
  m.PEAddr = pe;
  m.VNIOrLabel = r.VNIOrLabel;
  if (auto s = store_.UpsertEVPNMember(ctx, m); !s) {
    log_.Warn("evpn: member upsert failed",
              {logging::Err(s.error()), logging::String("rd", r.RD), logging::String("pe", pe)});
  }
}

void Engine::evpnMemberDown(const Context& ctx, const evpnScope& scope, const std::string& targetID,
                            const std::string& rd, const std::string& pe) {
  if (pe.empty()) return;
  // The aggregator is cleared before the store is consulted, so its entry goes away even when the
  // instance is not found or marking it down fails.
  evpn_->agg.dropMember(ctx, targetID, rd, pe);
  auto id = store_.GetEVPNInstanceIDByTargetRD(ctx, targetID, rd);
  if (!id || id->empty()) return;
  if (auto s = store_.MarkEVPNMemberDown(ctx, *id, pe); !s) {
    log_.Warn("evpn: member down failed",
              {logging::Err(s.error()), logging::String("rd", rd), logging::String("pe", pe)});
    return;
  }
  // This must follow the store update: evpnMemberLost counts the live observations, and this
  // member has to be marked down by then.
  evpnMemberLost(ctx, scope, rd, pe);
}

// Called only for announcements with a non-empty ESI; the caller filters out the rest. As with
// members, the device ID is filled in only if the PE address resolves to a device.
void Engine::evpnUpsertSegment(const Context& ctx, const evpnScope& scope, const bus::EVPNRouteUpdate& r) {
  const std::string pe = evpnPEByRuleA(r);
  if (pe.empty()) return;
  store::EVPNEthernetSegment seg;
  seg.ASID = scope.asID;
  seg.ESI = r.ESI;
  seg.PEAddr = pe;
  if (auto dev = store_.GetDeviceIDByAnyAddress(ctx, scope.networkID, pe); dev && !dev->empty()) seg.PEDeviceID = *dev;
  if (auto s = store_.UpsertEVPNSegment(ctx, seg); !s) {
    log_.Warn("evpn: segment upsert failed",
              {logging::Err(s.error()), logging::String("esi", r.ESI), logging::String("pe", pe)});
  }
}

// ---- peer claims ----

void Engine::recordEVPNPeerClaim(const std::string& targetID, const std::string& peerIP, const std::string& rd,
                                 const std::string& pe) {
  // A claim needs both a peer to look it up by and a PE to take down, so routes lacking either are
  // not recorded.
  if (peerIP.empty() || pe.empty()) return;
  std::lock_guard lock(evpn_->peerIdxMu);
  evpn_->peerIdx[targetID][peerIP].insert(evpnPeerClaim{rd, pe});
}

void Engine::dropEVPNPeerClaim(const std::string& targetID, const std::string& peerIP, const std::string& rd,
                               const std::string& pe) {
  if (peerIP.empty()) return;
  std::lock_guard lock(evpn_->peerIdxMu);
  auto t = evpn_->peerIdx.find(targetID);
  if (t == evpn_->peerIdx.end()) return;
  auto p = t->second.find(peerIP);
  if (p == t->second.end()) return;
  // An emptied set may stay in the index; takeEVPNPeerClaims removes it when the peer goes down.
  p->second.erase(evpnPeerClaim{rd, pe});
}

// Copies and removes the peer's claims under one lock, so each claim is handed out once. A
// repeated peer-down with no new announcements in between gets an empty list and does nothing.
std::vector<evpnPeerClaim> Engine::takeEVPNPeerClaims(const std::string& targetID, const std::string& peerIP) {
  std::lock_guard lock(evpn_->peerIdxMu);
  std::vector<evpnPeerClaim> out;
  auto t = evpn_->peerIdx.find(targetID);
  if (t == evpn_->peerIdx.end()) return out;
  auto p = t->second.find(peerIP);
  if (p == t->second.end()) return out;
  out.assign(p->second.begin(), p->second.end());
  t->second.erase(p);
  // The target's entry goes with its last peer, so the index does not collect empty maps.
  if (t->second.empty()) evpn_->peerIdx.erase(t);
  return out;
}

void Engine::evpnPeerDown(const Context& ctx, const std::string& targetID, const std::string& peerIP) {
  auto claims = takeEVPNPeerClaims(targetID, peerIP);
  if (claims.empty()) return;
  auto scope = evpnScopeForTarget(ctx, targetID);
  if (!scope) return;
  int64_t macs = 0;
  // The claims are a private copy, so the store calls in this loop run without peerIdxMu.
  for (const auto& c : claims) {
    // The MAC list must be read before evpnMemberDown, which drops the member from the aggregator.
    // In the reverse order there would be no list left to withdraw from the mobility tracker.
    for (const auto& mac : evpn_->agg.memberMACs(targetID, c.rd, c.peAddr)) {
      evpn_->moves.withdraw(scope->asID, c.rd, mac, c.peAddr);
      ++macs;
    }
    evpnMemberDown(ctx, *scope, targetID, c.rd, c.peAddr);
  }
  log_.Info("evpn: peer down \u2014 swept the peer's memberships (implicit adj-rib-in flush)",
            {logging::String("target_id", targetID), logging::String("peer_ip", peerIP),
             logging::Int("members", static_cast<int64_t>(claims.size())), logging::Int("macs", macs)});
}

// ---- symptoms ----

std::pair<std::string, std::string> Engine::evpnIdentity(const Context& ctx, const std::string& networkID,
                                                         const std::string& addr) {
  // Returns device ID and router identity. An unknown address gives an empty ID and the address
  // itself; a known device gives its router ID, or the address if it has none. So the second value
  // is empty only for an empty input.
  if (addr.empty()) return {"", ""};
  auto dev = store_.GetDeviceIDByAnyAddress(ctx, networkID, addr);
  if (!dev || dev->empty()) return {"", addr};
  auto d = store_.GetDevice(ctx, *dev);
  if (d && !d->RouterID.empty()) return {*dev, d->RouterID};
  return {*dev, addr};
}

void Engine::evpnEmitMacMoves(const Context& ctx, const evpnScope& scope, const std::string& targetID,
                              const std::vector<evpnMove>& moves) {
  const Time now = clockNow();
  std::vector<store::TopologyEvent> events;
  for (const auto& m : moves) {
    // The gate is asked twice. This first call, with false, turns suppressed moves away before the
    // store lookups; the second, with true, comes only after an area is found. A move without an
    // area therefore never reaches the second call.
    if (auto reason = evpn_->moves.moveGate(targetID, scope.asID, m.rtKey, m.mac, now, false); !reason.empty()) {
      if (metrics_) metrics_->AddEVPNMovesSuppressed(targetID, reason, 1);
      log_.Debug("evpn: mac move suppressed", {logging::String("mac", m.mac), logging::String("evi", m.rtKey),
                                                logging::String("reason", reason)});
      continue;
    }
    auto [oldDev, oldRouter] = evpnIdentity(ctx, scope.networkID, m.oldPE);
    auto [newDev, newRouter] = evpnIdentity(ctx, scope.networkID, m.newPE);
    // The candidates are the new PE's device, the old PE's device and the BMP target's own device,
    // so an area may still be found when neither PE maps to a known device.
    const std::string area = areaForDevices(ctx, {newDev, oldDev, scope.targetDeviceID});
    if (area.empty()) {
      if (metrics_) metrics_->AddEVPNMovesSuppressed(targetID, "no_area", 1);
      log_.Debug("evpn: mac move has no resolvable area; skipping correlation event",
                 {logging::String("mac", m.mac), logging::String("evi", m.rtKey)});
      continue;
    }
    if (auto reason = evpn_->moves.moveGate(targetID, scope.asID, m.rtKey, m.mac, now, true); !reason.empty()) {
      if (metrics_) metrics_->AddEVPNMovesSuppressed(targetID, reason, 1);
      continue;
    }
    store::TopologyEvent e;
    e.EventTime = now;
    e.AreaID = area;
    e.EventType = "evpn_mac_move";
    e.EntityType = "evpn_instance";
    // The event belongs to the router the MAC moved to. For a move from A to B, RouterID and
    // router_b name B, and router_a names A.
    e.RouterID = newRouter;
    *e.Detail = {{"mac", m.mac},         {"evi_rt", m.rtKey},       {"rd", m.rd},
                {"vni_or_label", m.vni}, {"old_pe", m.oldPE},       {"new_pe", m.newPE},
                {"old_esi", m.oldESI},   {"new_esi", m.newESI},     {"mobility_seq", m.seq},
                {"router_a", oldRouter}, {"router_b", newRouter}};
    events.push_back(std::move(e));
    if (metrics_) metrics_->IncEVPNMacMove(targetID);
  }
  evpnPersistSymptoms(ctx, events);
}

void Engine::evpnMemberLost(const Context& ctx, const evpnScope& scope, const std::string& rd, const std::string& pe) {
  auto counts = store_.CountEVPNMemberObservations(ctx, scope.asID, rd, pe);
  if (!counts) {
    log_.Warn("evpn: pe-lost count failed",
              {logging::Err(counts.error()), logging::String("rd", rd), logging::String("pe", pe)});
    return;
  }
  const auto [live, total] = *counts;
  // The PE counts as lost only when it was observed at least once and no observation is live.
  // Example: with live 1 of 2, one view remains and nothing is raised; when that one goes too,
  // live is 0 of 2 and the event follows.
  if (total == 0 || live > 0) return;
  auto [dev, router] = evpnIdentity(ctx, scope.networkID, pe);
  const std::string area = areaForDevices(ctx, {dev, scope.targetDeviceID});
  if (area.empty()) {
    log_.Debug("evpn: pe lost has no resolvable area; skipping correlation event",
               {logging::String("rd", rd), logging::String("pe", pe)});
    return;
  }
  const Time now = clockNow();
  // Asked last, so a loss that was dropped for want of an area does not reach this check.
  if (!evpn_->moves.allowPELost(scope.asID, rd, pe, now)) return;
  store::TopologyEvent e;
  e.EventTime = now;
  e.AreaID = area;
  e.EventType = "evpn_pe_lost";
  e.EntityType = "evpn_instance";
  e.RouterID = router;
  *e.Detail = {{"rd", rd}, {"pe_addr", pe}, {"router_a", router}};
  evpnPersistSymptoms(ctx, {e});
}

void Engine::evpnPersistSymptoms(const Context& ctx, const std::vector<store::TopologyEvent>& events) {
  if (events.empty()) return;
  // The insert comes first and decides the rest: if it fails, no correlation, publication or alert
  // follows for these events.
  if (auto s = store_.InsertTopologyEvents(ctx, events); !s) {
    log_.Error("failed to persist EVPN symptom events", {logging::Err(s.error())});
    return;
  }
  std::unordered_set<std::string> areas;
  for (const auto& e : events) {
    // Each area is triggered once per call, however many events it has: events in areas X, X and Y
    // give two triggers.
    if (!e.AreaID.empty() && areas.insert(e.AreaID).second) correlator_->triggerCorrelation(ctx, e.AreaID);
  }
  if (metrics_) metrics_->IncEventsInserted("evpn", events.size());
  for (const auto& e : events) {
    // A failed publish is only logged. The events are already stored, so the remaining ones are
    // still published and the alerts still queued.
    if (auto s = bus::PublishJSON(mb_, bus::kEventSubject, e); !s) {
      log_.Warn("failed to publish EVPN symptom event for streaming", {logging::Err(s.error())});
    }
  }
  if (alertEnqueuer_) alertEnqueuer_->Enqueue(events);
}

}  // namespace lantix::engine
