/*
 * Keeps LSAs in memory by LS type, as sorted chunks of slots behind one reader-writer lock.
 * Install validates the bytes before locking, then uses Find both to look up the key and to learn
 * where a new slot belongs. The current age lives in the slot, so AgeOnce can advance it without
 * writing to bytes that callers may share, and HeaderOf puts it into the headers handed out.
 * Changes are gathered under the lock and reported after its release, which lets callbacks and
 * `refresh` call back in.
 */
#include "internal/ospf/v2/lsdb.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "internal/ospf/aging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/dotted.h"

namespace lantix::ospf::v2 {
namespace {

std::vector<logging::Field> KeyFields(const LSAKey& k) {
  return {logging::Int("type", k.LSType), logging::String("lsid", Uint32ToDottedDecimal(k.LSID)),
          logging::String("adv_router", Uint32ToDottedDecimal(k.AdvRouter))};
}

}  // namespace

LSDB::LSDB(logging::Logger logger, LSDBOptions options)
    : log_(std::move(logger)),
      clock_(options.clock ? std::move(options.clock) : NewSystemClock()),
      aging_interval_(options.aging_interval) {}

std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options) {
  return std::make_unique<LSDB>(logger.Component("lsdb"), std::move(options));
}

// The caller holds mu_, and no chunk may be empty, since first_key reads front(); AgeOnce erases
// emptied chunks for this reason. For an absent key the position is where it would be inserted:
// with chunks starting at 10 and 50, key 30 lands in the first one, at its end if that chunk stops
// at 20.
LSDB::Position LSDB::Find(const std::vector<Chunk>& chunks, uint32_t lsid, uint32_t adv_router) {
  if (chunks.empty()) return {};
  const std::pair key{lsid, adv_router};
  auto first_key = [](const Chunk& c) { return std::pair{c.front().lsid, c.front().adv_router}; };
  // The last chunk whose first LSA is not after the key (the first chunk when every one is).
  auto after = std::upper_bound(chunks.begin(), chunks.end(), key,
                                [&](const auto& k, const Chunk& c) { return k < first_key(c); });
  // A key before every chunk gives begin(), from which stepping back would underflow.
  const size_t c = after == chunks.begin() ? 0 : static_cast<size_t>(after - chunks.begin()) - 1;
  const Chunk& chunk = chunks[c];
  auto it = std::lower_bound(chunk.begin(), chunk.end(), key,
                             [](const Slot& s, const auto& k) { return std::pair{s.lsid, s.adv_router} < k; });
  const bool found = it != chunk.end() && it->lsid == lsid && it->adv_router == adv_router;
  return {c, static_cast<size_t>(it - chunk.begin()), found};
}

// Decodes only the header bytes, then replaces the arrival age with the slot's current one, so
// CompareLSA and returned entries see the LSA as aged so far.
LSAHeader LSDB::HeaderOf(const Slot& s) {
  LSAHeader h;
  // The stored bytes passed Install's checks: their header decodes.
  if (!h.Unmarshal(std::span<const uint8_t>(s.raw.get(), kLSAHeaderLength))) return h;
  h.LSAge = s.age;
  return h;
}

LSAEntry LSDB::EntryOf(const Slot& s) { return LSAEntry{HeaderOf(s), s.raw, s.received}; }

namespace {

// Puts `slot` at the position Find returned, keeping key order and at most `limit` slots per
// chunk. The chunks must not have changed since Find, so both calls belong under one lock.
template <class Chunk, class Slot>
void InsertAt(std::vector<Chunk>& chunks, size_t c, size_t at, Slot slot, size_t limit) {
  if (chunks.empty()) {
    chunks.emplace_back().push_back(std::move(slot));
    return;
  }
  Chunk& chunk = chunks[c];
  if (chunk.size() < limit) {
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
    return;
  }
  if (c + 1 == chunks.size() && at == chunk.size()) {
    chunks.emplace_back().push_back(std::move(slot));
    return;
  }
  // With a limit of 256, slots 128 to 255 move to `upper`. An insertion at 128 still goes to the
  // end of the lower half; one at 200 becomes index 72 of the upper half.
  const auto half = static_cast<std::ptrdiff_t>(limit / 2);
  Chunk upper(std::make_move_iterator(chunk.begin() + half), std::make_move_iterator(chunk.end()));
  chunk.erase(chunk.begin() + half, chunk.end());
  if (at <= limit / 2) {
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
  } else {
    upper.insert(upper.begin() + static_cast<std::ptrdiff_t>(at - limit / 2), std::move(slot));
  }
  // Comes last because growing the outer vector may reallocate it and leave the reference `chunk`
  // dangling.
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
}

}  // namespace

bool LSDB::Install(std::span<const uint8_t> raw) {
  if (raw.size() < kLSAHeaderLength) return false;
  LSAHeader h;
  if (!h.Unmarshal(raw)) return false;
  if (h.Length < kLSAHeaderLength || h.Length > raw.size()) return false;
  raw = raw.first(h.Length);
  LSAKey key = h.Key();
  if (!VerifyFletcherChecksum(raw)) {
    auto f = KeyFields(key);
    log_.Log(logging::Level::kWarn, "LSA rejected: Fletcher checksum invalid", f);
    return false;
  }
  // Deferred so that a refused LSA costs no allocation.
  auto copy = [&] { return SharedBytes::Copy(raw); };
  Time now = clock_->Now();
  LSAChangeInfo change;
  {
    std::unique_lock lock(mu_);
    auto type = types_.find(key.LSType);
    Position p;
    if (type != types_.end()) p = Find(type->second, key.LSID, key.AdvRouter);
    if (!p.found) {
      // Only new keys are held to the limit; a full database still accepts updates.
      if (count_ >= kLSDBCapacity) {
        lock.unlock();
        auto f = KeyFields(key);
        f.push_back(logging::Int("capacity", kLSDBCapacity));
        log_.Log(logging::Level::kWarn, "LSDB at capacity, rejecting new LSA", f);
        return false;
      }
      // For a new type, or one whose chunks have all aged out, `p` is still {0, 0} and InsertAt
      // opens the first chunk.
      if (type == types_.end()) type = types_.emplace(key.LSType, std::vector<Chunk>{}).first;
      InsertAt(type->second, p.chunk, p.index, Slot{key.LSID, key.AdvRouter, copy(), now, h.LSAge}, kChunk);
      ++count_;
      change = LSAChangeInfo{"install", key, h, 0};
    } else {
      Slot& stored = type->second[p.chunk][p.index];
      const LSAHeader old = HeaderOf(stored);
      if (CompareLSA(h, old) <= 0) return false;
      if (now - stored.received < kMinLSArrival) return false;
      change = LSAChangeInfo{"update", key, h, old.SeqNumber};
      stored = Slot{key.LSID, key.AdvRouter, copy(), now, h.LSAge};
    }
  }
  // `true` puts the general change callback before the per-LSA one; AgeOnce passes false for the
  // opposite order.
  callbacks_.Notify({change}, true);
  return true;
}

std::optional<LSAEntry> LSDB::Get(uint8_t ls_type, uint32_t lsid, uint32_t adv_router) const {
  std::shared_lock lock(mu_);
  auto type = types_.find(ls_type);
  if (type == types_.end()) return std::nullopt;
  Position p = Find(type->second, lsid, adv_router);
  if (!p.found) return std::nullopt;
  const Slot& s = type->second[p.chunk][p.index];
  LSAHeader h = HeaderOf(s);
  std::vector<uint8_t> aged(s.raw.get(), s.raw.get() + s.raw.size());
  // Written into a private copy because the stored bytes may be shared with entries from
  // GetByTypeShallow. The checksum leaves the age out, so the result still verifies.
  Store16(aged.data(), s.age);
  return LSAEntry{h, SharedBytes::Copy(aged), s.received};
}

size_t LSDB::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

std::map<uint8_t, size_t> LSDB::CountByType() const {
  std::shared_lock lock(mu_);
  std::map<uint8_t, size_t> out;
  for (const auto& [type, chunks] : types_) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    // Aging can leave a type in the map with no chunks.
    if (n > 0) out[type] = n;
  }
  return out;
}

std::vector<LSAEntry> LSDB::GetByTypeShallow(uint8_t ls_type) const {
  std::shared_lock lock(mu_);
  std::vector<LSAEntry> out;
  auto type = types_.find(ls_type);
  if (type == types_.end()) return out;
  size_t n = 0;
  for (const auto& c : type->second) n += c.size();
  out.reserve(n);
  for (const auto& c : type->second) {
    for (const auto& s : c) out.push_back(EntryOf(s));
  }
  return out;
}

void LSDB::AgeOnce(uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh) {
  std::vector<LSAChangeInfo> removed;
  std::vector<LSAKey> refresh_keys;
  {
    std::unique_lock lock(mu_);
    for (auto& [type, chunks] : types_) {
      for (auto& chunk : chunks) {
        // Compacts in place: `kept` is the next index to fill, so survivors slide down and stay
        // sorted. If slot 1 of 3 expires, slot 2 moves to index 1 and the tail is erased.
        size_t kept = 0;
        for (size_t i = 0; i < chunk.size(); ++i) {
          Slot& s = chunk[i];
          // DoNotAge is the top bit; stopping at 0x7FFF keeps the increment from carrying into it.
          if ((s.age & kDoNotAge) == 0 && s.age < 0x7FFF) ++s.age;
          const LSAKey key{type, s.lsid, s.adv_router};
          // The age has already been raised, so an LSA that was at 3599 goes on this tick. Because
          // of the mask, a DoNotAge LSA that arrived at MaxAge is removed too.
          if ((s.age & 0x7FFF) >= kMaxAge) {
            removed.push_back(LSAChangeInfo{"maxage", key, HeaderOf(s), 0});
            continue;
          }
          if (s.adv_router == own_router_id && (s.age & 0x7FFF) >= kLSRefreshTime) refresh_keys.push_back(key);
          if (kept != i) chunk[kept] = std::move(s);
          ++kept;
        }
        chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(kept), chunk.end());
      }
      std::erase_if(chunks, [](const Chunk& c) { return c.empty(); });
    }
    count_ -= removed.size();
  }
  for (const auto& c : removed) {
    auto f = KeyFields(c.Key);
    f.push_back(logging::Int("seq", c.Header.SeqNumber));
    log_.Log(logging::Level::kInfo, "LSA reached MaxAge, flushing", f);
  }
  callbacks_.Notify(removed, false);
  if (refresh) {
    // Repeats on later ticks until a younger instance is installed or the LSA expires.
    for (const auto& k : refresh_keys) refresh(k);
  }
}

void LSDB::RunAging(const Context& ctx, uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh) {
  // The qualifier is needed: inside the class, plain RunAging names this member.
  ospf::RunAging(ctx, aging_interval_, [&] { AgeOnce(own_router_id, refresh); });
}

}  // namespace lantix::ospf::v2
