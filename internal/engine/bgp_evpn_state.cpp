// The EVPN MAC/IP count aggregator and the MAC mobility tracker: in-memory state
// behind their own mutexes, written to the store only by the aggregator's flush.
#include <algorithm>

#include "internal/base/fnv.h"
#include "internal/engine/bgp_evpn.h"

namespace lantix::engine {

namespace {

size_t HashParts(std::initializer_list<std::string_view> parts) {
  FNV1a64Hasher h;
  // The 0xff byte ends each part, so that ("ab", "c") and ("a", "bc") feed different bytes to the
  // hash. It does not occur in valid UTF-8 text, so a text part cannot imitate the separator.
  for (auto p : parts) h.Bytes(p).Byte(0xff);
  return static_cast<size_t>(h.Sum());
}

}  // namespace

// These functors hash the same fields that the keys' defaulted operator== compares. A field left
// out here would keep lookups correct but cause more collisions.
size_t evpnKeyHash::operator()(const evpnAggKey& k) const { return HashParts({k.targetID, k.rd, k.peAddr}); }
size_t evpnMoveHash::operator()(const evpnMoveKey& k) const { return HashParts({k.asID, k.rtKey, k.mac}); }
size_t evpnMoveHash::operator()(const evpnRDKey& k) const { return HashParts({k.asID, k.rd, k.mac}); }
size_t evpnClaimHash::operator()(const evpnPeerClaim& c) const { return HashParts({c.rd, c.peAddr}); }

// ---- PE address rules ----

std::string rdHost(const std::string& rd) {
  const auto colon = rd.find(':');
  if (colon == std::string::npos) return "";
  std::string host = rd.substr(0, colon);
  if (host.find('.') == std::string::npos) return "";
  return host;
}

std::string evpnPEByRuleA(const bus::EVPNRouteUpdate& r) {
  if (!r.NextHop.empty()) return r.NextHop;
  if (!r.IP.empty()) return r.IP;
  return rdHost(r.RD);
}

std::string evpnPEByRuleB(const bus::EVPNRouteUpdate& r) {
  if (!r.NextHop.empty()) return r.NextHop;
  return rdHost(r.RD);
}

// ---- aggregator ----

evpnAggTap::evpnAggTap(store::EVPNStore& st, logging::Logger log, std::chrono::milliseconds window)
    : store_(st), log_(log.With({logging::String("component", "evpn-agg")})), window_(window) {}

// The task uses `this`, so the members must outlive it. The join blocks until the context given to
// start() has ended and the final flush is done; without a started task it returns at once.
evpnAggTap::~evpnAggTap() { wait(); }

void evpnAggTap::start(const Context& ctx) {
  // A second call while a task is attached does nothing, since assigning to a joinable std::thread
  // would terminate the process.
  if (task_.joinable()) return;
  task_ = std::thread([this, ctx] { flushLoop(ctx); });
}

void evpnAggTap::wait() {
  if (task_.joinable()) task_.join();
}

// Needs mu_ held, and `it` is invalid afterwards. A member left without MACs stays in buf_, marked
// dirty, so that the next flush writes its zero counts before forgetting it.
void evpnAggTap::eraseMAC(evpnAggState& s, std::unordered_map<std::string, evpnMACEntry>::iterator it) {
  if (!it->second.ip.empty()) --s.ipCount;
  s.macs.erase(it);
  s.dirty = true;
}

void evpnAggTap::addMAC(const std::string& targetID, const std::string& rd, const std::string& peAddr,
                        const std::string& asID, int64_t vni, const std::string& mac, const std::string& ip,
                        int64_t session) {
  if (mac.empty()) return;
  std::lock_guard lock(mu_);
  evpnAggState& s = buf_[evpnAggKey{targetID, rd, peAddr}];
  // The member is tracked again, so its counts come from the MAC set from here on and the counts
  // kept for a retry no longer apply.
  s.held.reset();
  s.asID = asID;
  // An announcement without a positive VNI keeps the one learned earlier.
  if (vni > 0) s.vni = vni;
  if (auto it = s.macs.find(mac); it != s.macs.end()) {
    const bool had = !it->second.ip.empty(), has = !ip.empty();
    if (!had && has) ++s.ipCount, s.dirty = true;
    if (had && !has) --s.ipCount, s.dirty = true;
    it->second.ip = ip;
    it->second.session = session;
    return;
  }
  if (s.macs.size() >= kEVPNMemberMACCap) {
    // The flag stays set for as long as the member's entry lives, so the warning is logged once
    // and not for each MAC turned away.
    if (!s.truncated) {
      s.truncated = true;
      log_.Warn("evpn-agg: member MAC set capped \u2014 count truncated",
                {logging::String("rd", rd), logging::String("pe", peAddr),
                 logging::Int("cap", static_cast<int64_t>(kEVPNMemberMACCap))});
    }
    return;
  }
  s.macs.emplace(mac, evpnMACEntry{ip, session});
  if (!ip.empty()) ++s.ipCount;
  s.dirty = true;
}

bool evpnAggTap::removeMAC(const std::string& targetID, const std::string& rd, const std::string& peAddr,
                           const std::string& mac) {
  if (mac.empty()) return false;
  std::lock_guard lock(mu_);
  auto st = buf_.find(evpnAggKey{targetID, rd, peAddr});
  if (st == buf_.end()) return false;
  auto it = st->second.macs.find(mac);
  if (it == st->second.macs.end()) return false;
  eraseMAC(st->second, it);
  return true;
}

std::string evpnAggTap::removeMACByRD(const std::string& targetID, const std::string& rd, const std::string& mac) {
  if (mac.empty()) return "";
  std::lock_guard lock(mu_);
  // Scans the whole buffer, because the key cannot be looked up without the PE address. If several
  // PEs hold the MAC under this RD, the map's iteration order decides which one loses it, and the
  // others keep theirs.
  for (auto& [k, s] : buf_) {
    if (k.targetID != targetID || k.rd != rd) continue;
    if (auto it = s.macs.find(mac); it != s.macs.end()) {
      eraseMAC(s, it);
      return k.peAddr;
    }
  }
  return "";
}

void evpnAggTap::dropMember(const Context& ctx, const std::string& targetID, const std::string& rd,
                            const std::string& peAddr) {
  // writeMu_ is taken before mu_, here and in flush; the reverse order could deadlock. mu_ is
  // released before the store is called, so announcements are not held up by a slow write.
  std::lock_guard write(writeMu_);
  std::vector<evpnAggDue> due;
  {
    std::lock_guard lock(mu_);
    auto it = buf_.find(evpnAggKey{targetID, rd, peAddr});
    if (it == buf_.end()) return;
    const evpnAggState& s = it->second;
    if (s.dirty) {
      // An empty set with held counts means an earlier write failed after the member was
      // forgotten. The held pair is the reading still owed to the store, not 0 and 0.
      const bool held = s.macs.empty() && s.held;
      due.push_back(evpnAggDue{it->first, s.asID, s.vni, held ? s.held->first : static_cast<int64_t>(s.macs.size()),
                               held ? s.held->second : s.ipCount});
    }
    // The counts were copied into `due` first, since erasing destroys the state `s` refers to. If
    // the write fails, markRetry creates the entry again with those counts.
    buf_.erase(it);
  }
  writeDue(ctx, due);
}

std::vector<std::string> evpnAggTap::memberMACs(const std::string& targetID, const std::string& rd,
                                                const std::string& peAddr) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto st = buf_.find(evpnAggKey{targetID, rd, peAddr});
  if (st == buf_.end()) return out;
  out.reserve(st->second.macs.size());
  for (const auto& [mac, e] : st->second.macs) out.push_back(mac);
  return out;
}

void evpnAggTap::reconcileTarget(const std::string& targetID, int64_t sessionStart) {
  if (targetID.empty() || sessionStart <= 0) return;
  int64_t removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, s] : buf_) {
      if (k.targetID != targetID) continue;
      for (auto it = s.macs.begin(); it != s.macs.end();) {
        // A MAC last seen in the session that starts at `sessionStart` stays: with 200, an entry
        // of session 150 goes and one of session 200 is kept. This must run after the new session
        // has announced its MACs again, or live ones are dropped too.
        if (it->second.session < sessionStart) {
          if (!it->second.ip.empty()) --s.ipCount;
          // Erases in place instead of through eraseMAC, because the loop needs the iterator that
          // erase returns.
          it = s.macs.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      s.dirty = true;
    }
  }
  if (removed > 0) {
    log_.Info("evpn-agg: swept MACs not re-seen in the fresh BMP dump",
              {logging::String("target_id", targetID), logging::Int("macs", removed)});
  }
}

void evpnAggTap::flush(const Context& ctx) {
  std::lock_guard write(writeMu_);
  std::vector<evpnAggDue> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = buf_.begin(); it != buf_.end();) {
      evpnAggState& s = it->second;
      if (!s.dirty) {
        ++it;
        continue;
      }
      // Cleared together with taking the counts, under mu_. A change that arrives while the write
      // is running sets the flag again and goes out with the next flush; clearing it after the
      // write would lose that change.
      s.dirty = false;
      const bool held = s.macs.empty() && s.held;
      due.push_back(evpnAggDue{it->first, s.asID, s.vni, held ? s.held->first : static_cast<int64_t>(s.macs.size()),
                               held ? s.held->second : s.ipCount});
      s.held.reset();
      // Members without MACs leave the buffer once their last counts are in `due`, so buf_ does
      // not grow with members that have gone.
      if (s.macs.empty()) it = buf_.erase(it);
      else ++it;
    }
  }
  writeDue(ctx, due);
}

void evpnAggTap::writeDue(const Context& ctx, const std::vector<evpnAggDue>& due) {
  // Changed members are written in batches of one statement each. A batch that fails
  // is written again one member at a time, so that one bad entry (or a short outage)
  // costs only what fails on its own, with its own log line and retry.
  std::vector<const evpnAggDue*> batch;
  std::vector<store::EVPNMemberCountsWrite> writes;
  // `batch` and `writes` are filled in step: the pointers into `due` let a failed batch be
  // replayed through flushOne. Both are emptied even after a failure, because flushOne has by then
  // written each member or marked it for retry.
  auto write_batch = [&] {
    if (batch.empty()) return;
    auto s = store_.UpsertEVPNMemberCountsBatch(ctx, writes);
    if (!s) {
      log_.Warn("evpn-agg: batched counts flush failed; writing one member at a time",
                {logging::Err(s.error()), logging::Int("members", static_cast<int64_t>(batch.size()))});
      for (const auto* d : batch) flushOne(ctx, *d);
    }
    batch.clear();
    writes.clear();
  };
  for (const auto& d : due) {
    // Members without an AS are left out of the write and are not marked for retry.
    if (d.asID.empty()) continue;
    batch.push_back(&d);
    writes.push_back(store::EVPNMemberCountsWrite{d.asID, d.key.targetID, d.key.rd, d.key.peAddr, d.vni,
                                                  d.macCount, d.ipCount});
    if (batch.size() >= flushBatch_) write_batch();
  }
  // Writes the remainder: with a batch size of 1000, 2500 members go out as 1000, 1000 and 500. It
  // does nothing when the last batch was exactly full.
  write_batch();
}

// Runs with writeMu_ held by the caller but without mu_, which markRetry locks itself. The
// instance is upserted first because the counts are stored under its id.
void evpnAggTap::flushOne(const Context& ctx, const evpnAggDue& d) {
  store::EVPNInstance inst;
  inst.ASID = d.asID;
  inst.TargetID = d.key.targetID;
  inst.RD = d.key.rd;
  inst.ServiceKind = std::string(store::kEVPNServiceELAN);
  auto id = store_.UpsertEVPNInstance(ctx, inst, {});
  if (!id) {
    log_.Warn("evpn-agg: instance upsert failed", {logging::Err(id.error()), logging::String("rd", d.key.rd)});
    markRetry(d);
    return;
  }
  if (auto s = store_.UpsertEVPNMemberCounts(ctx, *id, d.key.peAddr, d.vni, d.macCount, d.ipCount); !s) {
    log_.Warn("evpn-agg: member counts flush failed",
              {logging::Err(s.error()), logging::String("rd", d.key.rd), logging::String("pe", d.key.peAddr)});
    markRetry(d);
  }
}

void evpnAggTap::markRetry(const evpnAggDue& due) {
  std::lock_guard lock(mu_);
  // An entry that still exists has current counts, so marking it dirty is enough and the failed,
  // older reading is discarded. A missing entry was dropped or was empty at the flush, so it is
  // created again just to carry the failed counts in `held`.
  auto [it, fresh] = buf_.try_emplace(due.key);
  if (fresh) {
    it->second.asID = due.asID;
    it->second.vni = due.vni;
    it->second.held = std::make_pair(due.macCount, due.ipCount);
  }
  it->second.dirty = true;
}

void evpnAggTap::flushLoop(Context ctx) {
  while (ctx.SleepFor(window_)) flush(ctx);
  // The run context has ended: the last changes are still written, under a limit.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kEVPNFinalFlushTimeout);
  // Uses the new context because `ctx` has already ended.
  flush(c);
  cancel();
}

std::optional<std::tuple<int64_t, int64_t, bool>> evpnAggTap::peek(const evpnAggKey& key) const {
  std::lock_guard lock(mu_);
  auto it = buf_.find(key);
  if (it == buf_.end()) return std::nullopt;
  const evpnAggState& s = it->second;
  // Reports what the next flush would write, so a member waiting for a retry shows its held
  // counts.
  if (s.macs.empty() && s.held) return std::make_tuple(s.held->first, s.held->second, s.dirty);
  return std::make_tuple(static_cast<int64_t>(s.macs.size()), s.ipCount, s.dirty);
}

size_t evpnAggTap::members() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

// ---- mobility ----

std::string rtKeyOf(std::vector<std::string> rts) {
  if (rts.empty()) return "";
  if (rts.size() == 1) return rts.front();
  // Sorting makes the key independent of the order in the route: {"65000:2", "65000:1"} and its
  // reverse both give "65000:1,65000:2". The vector is taken by value, so the caller's list is
  // untouched.
  std::sort(rts.begin(), rts.end());
  std::string out;
  for (const auto& rt : rts) {
    if (!out.empty()) out += ",";
    out += rt;
  }
  return out;
}

std::pair<std::optional<evpnMove>, bool> evpnMoveState::observe(const std::string& asID,
                                                                const bus::EVPNRouteUpdate& r,
                                                                const std::string& peAddr) {
  const std::string rtKey = rtKeyOf(r.RTs);
  if (rtKey.empty() || r.MAC.empty() || peAddr.empty()) return {std::nullopt, false};
  std::lock_guard lock(mu_);
  const evpnMoveKey key{asID, rtKey, r.MAC};
  auto tracked = macs_.find(key);
  if (tracked != macs_.end()) {
    rdIndex_[evpnRDKey{asID, r.RD, r.MAC}] = rtKey;
    auto& claims = tracked->second;
    const evpnPEClaim* best = nullptr;
    std::string bestPE;
    for (const auto& [pe, c] : claims) {
      // Looks for the highest sequence claimed by any other PE. The announcing PE's own claim is
      // skipped, so a PE raising its own sequence is not a move by itself.
      if (pe == peAddr) continue;
      if (!best || c.seq > best->seq) best = &c, bestPE = pe;
    }
    std::optional<evpnMove> move;
    // A move needs a rival claim, a strictly higher sequence, and not the same non-empty ESI,
    // since PEs sharing a segment may both advertise the MAC. If A holds sequence 3, B with 4 is a
    // move from A to B, and B with 3 is not. Repeating B's route gives the move again while A's
    // claim stands; moveGate limits the reports.
    if (best && !(!best->esi.empty() && best->esi == r.ESI) && r.MobilitySeq > best->seq) {
      move = evpnMove{r.MAC, rtKey, r.RD, bestPE, peAddr, best->esi, r.ESI, r.MobilitySeq, r.VNIOrLabel};
    }
    // (`best` points into `claims`; the move is built before the map can rehash.)
    auto [own, fresh] = claims.try_emplace(peAddr);
    // A route with a lower sequence than the PE's own claim is ignored; an equal one still
    // refreshes the ESI.
    if (fresh || r.MobilitySeq >= own->second.seq) own->second = evpnPEClaim{r.ESI, r.MobilitySeq};
    return {move, false};
  }
  const std::string inst = asID + "|" + rtKey;
  size_t& count = eviCount_[inst];
  // The cap counts distinct MACs of the instance, not claims, and applies to new MACs alone.
  // `fresh` is true for the first MAC refused, so the caller is asked to log once.
  if (count >= kEVPNInstanceMACCap) {
    auto [it, fresh] = eviTrunc_.try_emplace(inst, true);
    return {std::nullopt, fresh};
  }
  macs_[key].emplace(peAddr, evpnPEClaim{r.ESI, r.MobilitySeq});
  rdIndex_[evpnRDKey{asID, r.RD, r.MAC}] = rtKey;
  ++count;
  return {std::nullopt, false};
}

void evpnMoveState::withdraw(const std::string& asID, const std::string& rd, const std::string& mac,
                             const std::string& peAddr) {
  if (mac.empty()) return;
  std::lock_guard lock(mu_);
  auto idx = rdIndex_.find(evpnRDKey{asID, rd, mac});
  if (idx == rdIndex_.end()) return;
  // A withdrawal comes without route targets, so the index filled by observe supplies the key. The
  // value is copied because the erase below destroys it.
  const std::string rtKey = idx->second;
  rdIndex_.erase(idx);
  const evpnMoveKey key{asID, rtKey, mac};
  auto tracked = macs_.find(key);
  if (tracked == macs_.end()) return;
  // The MAC stays tracked while another PE still claims it, and the instance count drops when the
  // last claim goes.
  if (tracked->second.erase(peAddr) == 0 || !tracked->second.empty()) return;
  macs_.erase(tracked);
  const std::string inst = asID + "|" + rtKey;
  if (auto c = eviCount_.find(inst); c != eviCount_.end() && --c->second == 0) {
    eviCount_.erase(c);
    // Forgetting the flag with the emptied instance lets a later capping be reported again.
    eviTrunc_.erase(inst);
  }
}

// The sweep runs at most once per debounce window, so most calls skip the walk over the maps. The
// gates check the age of an entry themselves and do not depend on it having been swept.
void evpnMoveState::pruneGates(Time now) {
  // An entry whose window has passed answers as a missing one does, so it can go.
  if (now - lastPrune_ < kEVPNMoveDebounce) return;
  lastPrune_ = now;
  std::erase_if(lastFired_, [&](const auto& e) { return now - e.second >= kEVPNMoveDebounce; });
  std::erase_if(peLostFired_, [&](const auto& e) { return now - e.second >= kEVPNPELostGate; });
  std::erase_if(storm_, [&](const auto& e) { return now - e.second.windowStart >= kEVPNStormWindow; });
}

std::string evpnMoveState::moveGate(const std::string& targetID, const std::string& asID, const std::string& rtKey,
                                    const std::string& mac, Time now, bool commit) {
  std::lock_guard lock(mu_);
  pruneGates(now);
  const evpnMoveKey key{asID, rtKey, mac};
  // Checked before the storm counter, so a debounced move uses none of the target's hourly
  // allowance. The key has no target: a move committed for one target also holds back the same
  // move seen through another.
  if (auto it = lastFired_.find(key); it != lastFired_.end() && now - it->second < kEVPNMoveDebounce) {
    return "debounce";
  }
  auto [st, fresh] = storm_.try_emplace(targetID, evpnMoveStormState{now, 0});
  // The window is fixed, not sliding: it starts with the first move that gets this far, and the
  // first one an hour or more later resets the count. After 500 committed moves in a window,
  // further ones return "storm".
  if (!fresh && now - st->second.windowStart >= kEVPNStormWindow) st->second = evpnMoveStormState{now, 0};
  if (st->second.count >= kEVPNStormCeiling) return "storm";
  // Without `commit` the call just asks and uses up neither gate.
  if (commit) {
    ++st->second.count;
    lastFired_[key] = now;
  }
  return "";
}

bool evpnMoveState::allowPELost(const std::string& asID, const std::string& rd, const std::string& peAddr,
                                Time now) {
  std::lock_guard lock(mu_);
  pruneGates(now);
  const evpnRDKey key{asID, rd, peAddr};
  if (auto it = peLostFired_.find(key); it != peLostFired_.end() && now - it->second < kEVPNPELostGate) return false;
  // Recorded when the report is allowed, so refused calls do not extend the gate: after a report
  // at minute 0, minute 10 is refused and minute 15 is allowed.
  peLostFired_[key] = now;
  return true;
}

evpnMoveState::Sizes evpnMoveState::sizes() const {
  std::lock_guard lock(mu_);
  return Sizes{macs_.size(), rdIndex_.size(), lastFired_.size(), peLostFired_.size(), storm_.size(),
               eviCount_.size()};
}

}  // namespace lantix::engine
