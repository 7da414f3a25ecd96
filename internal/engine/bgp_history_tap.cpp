/*
 * Turns route changes into history transitions and writes them to the store, with one recorder
 * template serving both best paths and RIB entries. A record call filters a delta by prefix and
 * hands it to admit, where the storm breaker takes or refuses the whole batch. Admitted
 * transitions wait in per-group buffers, where a newer one replaces an older one of the same key,
 * until flushLoop finds them due or flushFull empties everything. With a zero window they are
 * written at once. Seeding from the live tables runs on its own thread at start and after each
 * storm, past both breaker and buffer.
 */
#include <algorithm>
#include <array>
#include <system_error>

#include "internal/base/fnv.h"

#include "internal/engine/bgp_state.h"

namespace lantix::engine {

namespace {

constexpr size_t kSeedBatch = 5000;
constexpr auto kFinalFlushTimeout = std::chrono::seconds(30);
constexpr auto kEpisodeTimeout = std::chrono::seconds(10);
// Below this many transitions a lane's own thread costs more than it saves.
constexpr size_t kLaneMinimum = 2048;

// The shifted seed makes the order of the fields count, so two equal texts in different fields do
// not cancel out as they would under a plain xor.
size_t mixText(size_t seed, const std::string& s) {
  return seed ^ (std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A colon anywhere means ipv6; everything else, empty text included, is ipv4. The result points at
// a literal and so outlives the argument.
std::string_view familyOf(std::string_view prefix) {
  return prefix.find(':') != std::string_view::npos ? "ipv6" : "ipv4";
}

// The texts of one recorder kind.
struct tapTexts {
  std::string_view tripped, resumed, flushFailed, seedList, seedStream, seedOrphans, seedDone, seedEpisodes,
      seedEpisodesDone;
};

// The choice falls at compile time, and the texts are static, so callers may keep the reference.
template <typename Traits>
const tapTexts& textsOf() {
  if constexpr (std::is_same_v<Traits, bestPathHistoryTraits>) {
    static const tapTexts t{
        "BGP history storm ceiling exceeded \u2014 suspending history recording for this target (D-STORM)",
        "BGP history recording resumed for target \u2014 reconciling (D-STORM)",
        "failed to record BGP best-path history",
        "D-SEED: list BMP targets failed",
        "D-SEED: seeding from live best-paths failed",
        "D-SEED: closing orphaned intervals failed",
        "D-SEED: BGP best-path history reconciled from live table",
        "D-SEED: closing dangling suppression episodes failed",
        "D-SEED: closed dangling history suppression episodes"};
    return t;
  } else {
    static const tapTexts t{
        "BGP RIB history storm ceiling exceeded \u2014 suspending RIB history recording for this target (D-STORM)",
        "BGP RIB history recording resumed for target \u2014 reconciling (D-STORM)",
        "failed to record BGP RIB history",
        "D-SEED (rib): list BMP targets failed",
        "D-SEED (rib): seeding from live rib failed",
        "D-SEED (rib): closing orphaned intervals failed",
        "D-SEED: BGP RIB history reconciled from live table",
        "D-SEED (rib): closing dangling suppression episodes failed",
        "D-SEED (rib): closed dangling history suppression episodes"};
    return t;
  }
}

}  // namespace

// Hashes only the fields that name the route, not its time or new state, so a later change of the
// same route finds the buffered one.
size_t bestPathHistoryTraits::hashOf(const Transition& t) {
  return mixText(mixText(mixText(std::hash<std::string>{}(t.ASID), t.RoutingDomainID), t.Prefix), t.DeviceID);
}

// One prefix maps to one lane, and a group is the lane modulo kHistoryGroups, so a lane lies
// wholly within one group. Lanes can therefore be written in parallel, and groups flushed side by
// side, without two writers holding the same prefix. A different mapping in either place would
// break that.
size_t historyLaneOf(std::string_view prefix) { return FNV1a32(prefix) % kHistoryLanes; }

size_t ribHistoryTraits::hashOf(const Transition& t) {
  return mixText(mixText(mixText(mixText(std::hash<int32_t>{}(t.PathID), t.DeviceID), t.PeerIP), t.AddressFamily),
                 t.Prefix);
}

// ---- storm breaker ----

historyStorm::Outcome historyStorm::allows(const std::string& targetID, size_t n, Time now) {
  Outcome out;
  std::lock_guard lock(mu_);
  auto [it, fresh] = states_.try_emplace(targetID);
  state& s = it->second;
  // The hour starts with the target's first batch, not on the clock, and is checked only when a
  // batch comes in. A target that falls silent therefore changes state no sooner than its next
  // batch.
  if (fresh) s.windowStart = now;
  if (now - s.windowStart >= std::chrono::seconds(3600)) {
    const int64_t old = s.count;
    s.windowStart = now;
    s.count = 0;
    if (s.tripped && old < ceiling_ / 10) {
      s.tripped = false;
      out.resumed = true;
      out.suppressed = s.suppressed;
      s.suppressed = 0;
    }
  }
  if (s.tripped) {
    s.suppressed += static_cast<int64_t>(n);
    return out;
  }
  // A batch is taken or refused as a whole. With a ceiling of 1000 and 900 counted, a batch of 100
  // reaches 1000 and passes, while one of 200 makes 1100, trips the breaker and is itself counted
  // as suppressed.
  s.count += static_cast<int64_t>(n);
  if (s.count > ceiling_) {
    s.tripped = true;
    s.suppressed += static_cast<int64_t>(n);
    // A resumed batch may trip the breaker at once: the old episode closes first.
    out.tripped = true;
    return out;
  }
  out.admit = true;
  return out;
}

// ---- recorder ----

template <typename Traits>
historyTap<Traits>::historyTap(store::BGPStore& st, metrics::EngineMetrics* em, std::chrono::seconds window,
                               int ceiling, size_t bufferCap, const logging::Logger& log)
    : store_(st),
      metrics_(em),
      log_(log.Component(std::string(Traits::kComponent))),
      window_(window < std::chrono::seconds(0) ? std::chrono::seconds(0) : window),
      storm_(ceiling < 1 ? 1000000 : ceiling),
      bufferCap_(bufferCap < 1 ? Traits::kDefaultCap : bufferCap) {
  // A group holds mutexes and cannot be moved, hence the pointers. The vector is indexed without a
  // lock later on, so it must not change after construction.
  groups_.reserve(kHistoryGroups);
  for (size_t i = 0; i < kHistoryGroups; ++i) groups_.push_back(std::make_unique<group>());
}

// The context given to start has to be cancelled before this runs: flushLoop leaves its loop only
// then, and the join waits for it.
template <typename Traits>
historyTap<Traits>::~historyTap() {
  wait();
}

// To be called once, since assigning to a flushThread_ that is still joinable terminates the
// process. The context is stored before the thread starts because flushLoop reads it a single
// time, at its beginning.
template <typename Traits>
void historyTap<Traits>::start(const Context& ctx) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
  }
  flushThread_ = std::thread([this] { flushLoop(); });
  std::lock_guard lock(seedersMu_);
  seeders_.emplace_back([this, ctx] { seedFromLive(ctx); });
}

// Joining the flush thread also waits for its final flush, so what was buffered by then has been
// tried against the store on return.
template <typename Traits>
void historyTap<Traits>::wait() {
  if (flushThread_.joinable()) flushThread_.join();
  std::vector<std::thread> seeders;
  {
    std::lock_guard lock(seedersMu_);
    // The threads are taken out under the lock but joined outside it; otherwise an admit that
    // wants to add a seeder would be held up for the length of a seed.
    seeders.swap(seeders_);
  }
  for (auto& t : seeders) {
    if (t.joinable()) t.join();
  }
}

// Returns a copy, so a caller can go on using it without holding ctxMu_.
template <typename Traits>
Context historyTap<Traits>::runCtx() const {
  std::lock_guard lock(ctxMu_);
  // Before start the recorder writes under a background context.
  return ctx_ ? *ctx_ : Context::Background();
}

template <typename Traits>
size_t historyTap<Traits>::pending() const {
  return pending_n_.load();
}

// Uses a background context with its own timeout, so an episode's edge can still be written while
// the recorder's context is being cancelled. It runs on the thread that called admit. A failure is
// only logged: the breaker has already changed state in memory.
template <typename Traits>
void historyTap<Traits>::persistStormEdge(bool closing, const std::string& targetID, const std::string& asID,
                                          Time t, int64_t suppressed) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kEpisodeTimeout);
  const std::string kind(Traits::kKind);
  if (closing) {
    if (auto r = store_.CloseBGPHistorySuppression(ctx, targetID, kind, t, suppressed); !r) {
      log_.Warn("failed to close history suppression episode",
                {logging::Err(r.error()), logging::String("target_id", targetID), logging::String("kind", kind)});
    }
  } else if (auto s = store_.OpenBGPHistorySuppression(ctx, targetID, asID, kind, t); !s) {
    log_.Warn("failed to open history suppression episode",
              {logging::Err(s.error()), logging::String("target_id", targetID), logging::String("kind", kind)});
  }
  cancel();
}

// The breaker sees the batch before the buffer does, so repeated changes of one route count in
// full against the ceiling even when they later merge into one write.
template <typename Traits>
void historyTap<Traits>::admit(const std::string& targetID, const std::string& asID, std::vector<Transition> list) {
  if (list.empty()) return;
  const Time t = now();
  auto out = storm_.allows(targetID, list.size(), t);
  const auto& texts = textsOf<Traits>();
  if (out.resumed) {
    log_.Info(texts.resumed, {logging::String("target_id", targetID)});
    persistStormEdge(true, targetID, asID, t, out.suppressed);
    std::lock_guard lock(seedersMu_);
    // What was refused during the storm is lost as single transitions; a fresh seed brings history
    // back in line with the live table. A finished thread stays in seeders_ until wait joins it.
    seeders_.emplace_back([this] { seedFromLive(runCtx()); });
  }
  if (out.tripped) {
    log_.Error(texts.tripped, {logging::String("target_id", targetID), logging::Int("ceiling_per_hour", storm_.ceiling())});
    persistStormEdge(false, targetID, asID, t, 0);
  }
  if (!out.admit) {
    if (metrics_) metrics_->AddBGPHistoryStormSuppressed(Traits::kKind, targetID, list.size());
    return;
  }
  // Each group's part: a worker of one prefix group gives transitions of one group.
  std::array<std::vector<Transition>, kHistoryGroups> parts;
  // The list is not empty here, so front is valid. When the whole batch falls into one group the
  // vector is moved in one step; otherwise it is split item by item, which keeps the order within
  // each group.
  const size_t first = historyLaneOf(list.front().Prefix) % kHistoryGroups;
  if (std::all_of(list.begin(), list.end(),
                  [&](const Transition& tr) { return historyLaneOf(tr.Prefix) % kHistoryGroups == first; })) {
    parts[first] = std::move(list);
  } else {
    for (auto& tr : list) parts[historyLaneOf(tr.Prefix) % kHistoryGroups].push_back(std::move(tr));
  }
  for (size_t i = 0; i < kHistoryGroups; ++i) {
    if (parts[i].empty()) continue;
    group& g = *groups_[i];
    if (window_ > std::chrono::seconds(0)) {
      // buffer returns the total over all groups, so the cap limits them together, and reaching it
      // empties them all, not just this group. The caller that reaches it does the writing.
      if (buffer(g, std::move(parts[i])) >= bufferCap_) flushFull();
    } else {
      // Without a window the caller writes directly. The lock keeps two callers from writing
      // transitions of the same group at the same time.
      std::lock_guard flushing(g.flushMu);
      flushLanes(runCtx(), std::move(parts[i]));
    }
  }
}

template <typename Traits>
void historyTap<Traits>::flushFull() {
  std::lock_guard full(fullMu_);
  // Another caller wrote the buffer while this one waited: nothing is full any more.
  if (pending_n_.load() < bufferCap_) return;
  if (metrics_) metrics_->IncBGPHistoryBufferOverflow(Traits::kKind);
  // These locks stay held until writeLanes has returned. They are taken in index order, and only
  // flushFull, itself serialized by fullMu_, holds more than one; the other paths hold a single
  // flushMu, so no cycle of waiting can form. Callers of buffer need only g.mu and can go on
  // adding during the write.
  std::array<std::unique_lock<std::mutex>, kHistoryGroups> flushing;
  lanes_t lanes;
  for (size_t i = 0; i < kHistoryGroups; ++i) {
    flushing[i] = std::unique_lock(groups_[i]->flushMu);
    collectLanes(*groups_[i], lanes);
  }
  writeLanes(runCtx(), lanes);
}

template <typename Traits>
void historyTap<Traits>::collectLanes(group& g, lanes_t& lanes) {
  std::lock_guard lock(g.mu);
  // Counts each lane's share first, so that a lane grows at most once per group while a full
  // buffer is being moved.
  std::array<size_t, kHistoryLanes> n{};
  for (const auto& p : g.buf) ++n[historyLaneOf(p.t.Prefix)];
  for (size_t i = 0; i < kHistoryLanes; ++i) lanes[i].reserve(lanes[i].size() + n[i]);
  for (auto it = g.buf.begin(); it != g.buf.end();) {
    lanes[historyLaneOf(it->t.Prefix)].push_back(std::move(it->t));
    it = g.buf.erase(it);
    pending_n_.fetch_sub(1);
  }
}

// Keeps one transition per key, the newest, but leaves the enqueue time of the first. With a 60 s
// window, a route queued at 0 s and changed at 50 s is due at 60 s with its state of 50 s;
// restarting the clock would let a steadily flapping route wait forever. Repeats within one list
// merge the same way.
template <typename Traits>
size_t historyTap<Traits>::buffer(group& g, std::vector<Transition> list) {
  const Time t = now();
  uint64_t coalesced = 0;
  size_t size = 0;
  {
    std::lock_guard lock(g.mu);
    for (auto& tr : list) {
      auto it = g.buf.find(tr);
      if (it != g.buf.end()) {
        it->t = std::move(tr);
        ++coalesced;
      } else {
        g.buf.insert(pending_{std::move(tr), t});
      }
    }
    // Raised while g.mu is held, so no collect can subtract these items before they were added and
    // wrap the unsigned count. With 10 pending, a list of 5 of which 2 merged adds 3 and returns
    // 13.
    size = pending_n_.fetch_add(list.size() - coalesced) + (list.size() - coalesced);
  }
  if (coalesced > 0 && metrics_) metrics_->AddBGPHistoryDebounced(Traits::kKind, coalesced);
  return size;
}

// With all set, age is ignored, as the last flush needs; otherwise only items at least window_ old
// leave. The result comes in the buffer's order, not by time, which is enough as a key occurs in
// it once.
template <typename Traits>
std::vector<typename Traits::Transition> historyTap<Traits>::collect(group& g, bool all) {
  const Time t = now();
  std::vector<Transition> out;
  std::lock_guard lock(g.mu);
  out.reserve(all ? g.buf.size() : 0);
  for (auto it = g.buf.begin(); it != g.buf.end();) {
    if (all || t - it->enqueuedAt >= window_) {
      out.push_back(std::move(it->t));
      it = g.buf.erase(it);
      pending_n_.fetch_sub(1);
    } else {
      ++it;
    }
  }
  return out;
}

// The items have already left the buffer when this runs, and a failed write is logged without
// putting them back, so that batch is dropped. On success the store's pair holds the opened
// intervals first, then the closed ones.
template <typename Traits>
void historyTap<Traits>::flush(const Context& ctx, const std::vector<Transition>& list) {
  if (list.empty()) return;
  Result<std::pair<int64_t, int64_t>> r = [&] {
    if constexpr (std::is_same_v<Traits, bestPathHistoryTraits>) {
      return store_.RecordBGPBestPathTransitions(ctx, list);
    } else {
      return store_.RecordBGPRIBEntryTransitions(ctx, list);
    }
  }();
  if (!r) {
    log_.Warn(textsOf<Traits>().flushFailed, {logging::Err(r.error()), logging::Int("transitions", list.size())});
    return;
  }
  if (metrics_) {
    metrics_->AddBGPHistoryOpened(Traits::kKind, static_cast<uint64_t>(r->first));
    metrics_->AddBGPHistoryClosed(Traits::kKind, static_cast<uint64_t>(r->second));
  }
}

template <typename Traits>
void historyTap<Traits>::flushLanes(const Context& ctx, std::vector<Transition> list) {
  if (list.empty()) return;
  // Up to 4095 transitions go out in one write; from 4096, twice kLaneMinimum, they are split by
  // lane.
  if (list.size() < 2 * kLaneMinimum) {
    flush(ctx, list);
    return;
  }
  lanes_t lanes;
  for (auto& tr : list) lanes[historyLaneOf(tr.Prefix)].push_back(std::move(tr));
  list.clear();
  // Asks for the emptied vector's memory back before the write, which may take long with a large
  // batch.
  list.shrink_to_fit();
  writeLanes(ctx, lanes);
}

template <typename Traits>
void historyTap<Traits>::writeLanes(const Context& ctx, lanes_t& lanes) {
  // Checked again here because flushFull comes in without passing flushLanes. A small total is
  // joined into one list and written by the caller alone.
  size_t total = 0;
  for (const auto& l : lanes) total += l.size();
  if (total < 2 * kLaneMinimum) {
    std::vector<Transition> one;
    one.reserve(total);
    for (auto& l : lanes) std::move(l.begin(), l.end(), std::back_inserter(one));
    flush(ctx, one);
    return;
  }
  // The caller writes the last lane that has keys; a thread each writes the others.
  size_t own = kHistoryLanes;
  std::vector<std::thread> helpers;
  // own trails one non-empty lane behind the loop. With keys in lanes 0, 2 and 5, reaching 2 gives
  // lane 0 a thread, reaching 5 gives lane 2 one, and the caller writes lane 5 after the loop. The
  // lambda copies own because it changes right afterwards.
  for (size_t i = 0; i < kHistoryLanes; ++i) {
    if (lanes[i].empty()) continue;
    if (own < kHistoryLanes) {
      try {
        helpers.emplace_back([this, &ctx, &lanes, own] { flush(ctx, lanes[own]); });
      } catch (const std::system_error&) {
        flush(ctx, lanes[own]);  // no thread to be had: written here, before the others
      }
    }
    own = i;
  }
  if (own < kHistoryLanes) flush(ctx, lanes[own]);
  // The helpers refer to ctx and lanes, which belong to the callers, and flushMu may be released
  // only when each lane is written, so nothing returns before the joins.
  for (auto& h : helpers) h.join();
}

template <typename Traits>
void historyTap<Traits>::flushLoop() {
  const Context ctx = runCtx();
  // Looks at the buffers every half window, but not more often than every 5 s. With a 60 s window
  // the passes are 30 s apart, so a transition that is 59 s old at one pass leaves at the next,
  // after about 89 s.
  const auto period = std::max<std::chrono::nanoseconds>(window_ / 2, std::chrono::seconds(5));
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx.Done()) {
    // Short sleeps let the loop notice a cancelled context within about 200 ms instead of a whole
    // period.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (std::chrono::steady_clock::now() < next) continue;
    next = std::chrono::steady_clock::now() + period;
    for (auto& g : groups_) {
      // Held from before the collect until the write is over. If it covered only the write,
      // another flush could take a newer transition of the same route and write it ahead of the
      // older one.
      std::lock_guard flushing(g->flushMu);
      flushLanes(ctx, collect(*g, false));
    }
  }
  // The run context is done by now and would be of no use for writing, so the rest goes out under
  // a new one. Its 30 s cover all groups together.
  auto [final, cancel] = Context::WithTimeout(Context::Background(), kFinalFlushTimeout);
  for (auto& g : groups_) {
    std::lock_guard flushing(g->flushMu);
    flushLanes(final, collect(*g, true));
  }
  cancel();
}

template <typename Traits>
void historyTap<Traits>::seedFromLive(const Context& ctx) {
  int expected = 0;
  // Only one seed of this recorder runs at a time. A second caller returns at once rather than
  // waiting, and the guard below clears the flag on each way out.
  if (!seeding_.compare_exchange_strong(expected, 1)) return;
  struct reset {
    std::atomic<int>& f;
    ~reset() { f.store(0); }
  } guard{seeding_};
  const auto began = std::chrono::steady_clock::now();
  const auto& texts = textsOf<Traits>();
  constexpr bool kBest = std::is_same_v<Traits, bestPathHistoryTraits>;
  auto targets = store_.ListEnabledBMPTargets(ctx);
  if (!targets) {
    log_.Warn(texts.seedList, {logging::Err(targets.error())});
    return;
  }
  std::unordered_map<std::string, std::vector<bgpPrefix>> filters;
  for (const auto& t : *targets) {
    // Best paths are recorded for every mode but "off", RIB entries only for "full". A target
    // without a device ID is left out because rows are matched by device.
    const bool wanted = kBest ? t.HistoryMode != "off" : t.HistoryMode == "full";
    if (!wanted || !t.DeviceID || t.DeviceID->empty()) continue;
    filters[*t.DeviceID] = parseHistoryFilter(t.HistoryPrefixFilter);
  }
  // With nothing to record the seed ends here, before it closes any interval or episode.
  if (filters.empty()) return;
  // One time for the whole seed: each seeded transition carries it, and the closing calls below
  // receive the same value.
  const Time seedTime = Now();
  int64_t seeded = 0;
  int64_t streamed = 0;
  Status st = Ok();
  if constexpr (kBest) {
    // Writes straight to the store, so a seed neither uses up the storm ceiling nor waits in the
    // debounce buffer. Each batch is recorded before the next one is asked for.
    st = store_.ForEachBGPBestPath(ctx, static_cast<int>(kSeedBatch),
                                   [&](const std::vector<std::shared_ptr<store::BGPBestPath>>& batch) -> Status {
                                     std::vector<store::BGPBestPathTransition> list;
                                     for (const auto& p : batch) {
                                       auto f = filters.find(p->DeviceID);
                                       if (f == filters.end() || !prefixAllowed(f->second, p->Prefix)) continue;
                                       store::BGPBestPathTransition t;
                                       t.ASID = p->ASID;
                                       t.RoutingDomainID = p->RoutingDomainID;
                                       t.Prefix = p->Prefix;
                                       t.DeviceID = p->DeviceID;
                                       t.EventTime = seedTime;
                                       t.Origin = "seed";
                                       // The batch list is reused by the store: keep a copy.
                                       t.New = std::make_shared<const store::BGPBestPath>(*p);
                                       list.push_back(std::move(t));
                                     }
                                     if (list.empty()) return Ok();
                                     auto r = store_.RecordBGPBestPathTransitions(ctx, list);
                                     if (!r) return Fail(r.error());
                                     seeded += r->first;
                                     return Ok();
                                   });
  } else {
    st = store_.ForEachBGPRIBEntry(ctx, static_cast<int>(kSeedBatch),
                                   [&](const std::vector<store::BGPRIBEntryTransition>& batch) -> Status {
                                     // Counts rows before the filter, so it can be far larger than
                                     // the number seeded.
                                     streamed += static_cast<int64_t>(batch.size());
                                     std::vector<store::BGPRIBEntryTransition> list;
                                     for (const auto& tr : batch) {
                                       auto f = filters.find(tr.DeviceID);
                                       if (f == filters.end() || !prefixAllowed(f->second, tr.Prefix)) continue;
                                       auto t = tr;
                                       t.EventTime = seedTime;
                                       t.RecordOrigin = "seed";
                                       list.push_back(std::move(t));
                                     }
                                     if (list.empty()) return Ok();
                                     auto r = store_.RecordBGPRIBEntryTransitions(ctx, list);
                                     if (!r) return Fail(r.error());
                                     seeded += r->first;
                                     return Ok();
                                   });
  }
  // An incomplete walk must not go on to the orphans: intervals of routes it never reached could
  // be closed although the routes are still live.
  if (!st) {
    log_.Warn(texts.seedStream, {logging::Err(st.error())});
    return;
  }
  int64_t orphans = 0;
  auto closed = kBest ? store_.CloseOrphanedBGPBestPathIntervals(ctx, seedTime)
                      : store_.CloseOrphanedBGPRIBEntryIntervals(ctx, seedTime);
  // Failing here does not undo the seed: the count stays 0 and the summary is still logged.
  if (!closed) log_.Warn(texts.seedOrphans, {logging::Err(closed.error())});
  else orphans = *closed;
  if (metrics_) metrics_->AddBGPHistorySeedReconciled(Traits::kKind, static_cast<uint64_t>(seeded));
  std::vector<logging::Field> fields{logging::Int("seeded", seeded)};
  if (!kBest) fields.push_back(logging::Int("drift_rows_streamed", streamed));
  fields.push_back(logging::Int("orphans_closed", orphans));
  if (!kBest) fields.push_back(logging::Duration("elapsed", std::chrono::steady_clock::now() - began));
  log_.Log(logging::Level::kInfo, texts.seedDone, fields);
  // Comes after the walk, so a seed that failed leaves the suppression episodes open.
  auto episodes = store_.CloseBGPHistorySuppression(ctx, "", std::string(Traits::kKind), seedTime, 0);
  if (!episodes) {
    log_.Warn(texts.seedEpisodes, {logging::Err(episodes.error())});
  } else if (*episodes > 0) {
    log_.Info(texts.seedEpisodesDone, {logging::Int("episodes", *episodes)});
  }
}

// The member templates are defined in this source file, so other units can link only against the
// kinds instantiated here.
template class historyTap<bestPathHistoryTraits>;
template class historyTap<ribHistoryTraits>;

// ---- the two recorders ----

void bgpHistoryTap::record(const std::string& targetID, const bgpTargetMeta& meta, const std::string& asID,
                           const std::string& rdID, bool peerDown, const bgpHistoryDelta& delta) {
  (void)peerDown;  // a peer's loss closes its intervals like any withdrawal
  // A delta without a timestamp gets the current time; all its transitions share the one value.
  const Time t = delta.timestamp == Time{} ? Now() : delta.timestamp;
  std::vector<store::BGPBestPathTransition> list;
  list.reserve(delta.changed.size() + delta.removed.size());
  for (const auto& p : delta.changed) {
    if (!prefixAllowed(meta.HistoryFilter, p->Prefix)) continue;
    // Shares the path object with the delta instead of copying it.
    list.push_back({p->ASID, p->RoutingDomainID, p->Prefix, p->DeviceID, t, "change", p});
  }
  for (const auto& k : delta.removed) {
    if (!prefixAllowed(meta.HistoryFilter, k.Prefix)) continue;
    // A null New marks the route as gone. Removals follow the changes, so if a delta names a route
    // in both, the removal is what remains in the buffer.
    list.push_back({asID, rdID, k.Prefix, k.DeviceID, t, "", nullptr});
  }
  admit(targetID, asID, std::move(list));
}

void bgpRIBHistoryTap::record(const std::string& targetID, const bgpTargetMeta& meta, const std::string& asID,
                              const std::string& rdID, const bgpRIBHistoryDelta& delta) {
  const Time t = delta.timestamp == Time{} ? Now() : delta.timestamp;
  std::vector<store::BGPRIBEntryTransition> list;
  list.reserve(delta.entries.size() + delta.removed.size());
  for (const auto& e : delta.entries) {
    if (!prefixAllowed(meta.HistoryFilter, e.Prefix)) continue;
    store::BGPRIBEntryTransition tr;
    tr.ASID = asID;
    tr.RoutingDomainID = rdID;
    tr.DeviceID = meta.DeviceID;
    tr.PeerIP = e.PeerIP;
    tr.AddressFamily = std::string(familyOf(e.Prefix));
    tr.PeerAS = e.PeerAS;
    tr.PeerRouterID = e.PeerRouterID;
    tr.PeerType = e.PeerType;
    tr.Prefix = e.Prefix;
    tr.PathID = e.PathID;
    // Takes its own copy of the entry, as the transition may stay buffered long after the delta is
    // gone.
    tr.New = std::make_shared<const store::BGPRIBEntry>(e);
    tr.EventTime = t;
    tr.RecordOrigin = "change";
    list.push_back(std::move(tr));
  }
  for (const auto& k : delta.removed) {
    if (!prefixAllowed(meta.HistoryFilter, k.Prefix)) continue;
    // Sets the five fields that hashOf reads, plus the time, and leaves New empty. The family has
    // to be derived just as for a change, or the withdrawal would miss the buffered change of the
    // same route.
    store::BGPRIBEntryTransition tr;
    tr.DeviceID = meta.DeviceID;
    tr.PeerIP = k.PeerIP;
    tr.AddressFamily = std::string(familyOf(k.Prefix));
    tr.Prefix = k.Prefix;
    tr.PathID = static_cast<int32_t>(k.PathID);
    tr.EventTime = t;
    list.push_back(std::move(tr));
  }
  admit(targetID, asID, std::move(list));
}

std::unique_ptr<bgpHistoryTap> newBGPHistoryTap(store::BGPStore& st, metrics::EngineMetrics* em,
                                                std::chrono::seconds window, int ceiling,
                                                const logging::Logger& log) {
  return std::make_unique<bgpHistoryTap>(st, em, window, ceiling, bestPathHistoryTraits::kDefaultCap, log);
}

std::unique_ptr<bgpRIBHistoryTap> newBGPRIBHistoryTap(store::BGPStore& st, metrics::EngineMetrics* em,
                                                      std::chrono::seconds window, int ceiling, int bufferCap,
                                                      const logging::Logger& log, uint64_t memoryLimitBytes) {
  const size_t cap = bufferCap < 1 ? ribHistoryTraits::kDefaultCap : static_cast<size_t>(bufferCap);
  // 1120 is twice the 560 bytes reckoned per buffered entry. A cap of 1,000,000 needs
  // 1,120,000,000 bytes, so a limit below about 1068 MiB warns and reports 534 MiB for a full
  // buffer. It is only a warning: the recorder is built with the same cap. A limit of 0 skips the
  // check.
  if (memoryLimitBytes > 0 && memoryLimitBytes < cap * 1120) {
    log.Component(std::string(ribHistoryTraits::kComponent))
        .Warn("bgp_history.rib_buffer_cap \u00d7 560 B exceeds half of the memory limit: a full debounce buffer "
              "will make the process thrash or run out of memory; raise the limit to at least cap \u00d7 560 B "
              "\u00d7 2 + 400 MiB (deployment guide: memory and disk sizing at full Internet table scale)",
              {logging::Int("rib_buffer_cap", cap), logging::Int("buffer_mib_when_full", cap * 560 / 1048576),
               logging::Int("memory_limit_mib", memoryLimitBytes / 1048576)});
  }
  return std::make_unique<bgpRIBHistoryTap>(st, em, window, ceiling, cap, log);
}

}  // namespace lantix::engine
