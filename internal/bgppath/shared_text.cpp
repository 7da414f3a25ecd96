#include "internal/bgppath/shared_text.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <tsl/robin_set.h>

namespace lantix::bgppath {

namespace {

using Entry = SharedText::Entry;

struct Probe {
  std::string_view text;
  uint32_t hash;
};

struct EntryHash {
  using is_transparent = void;
  size_t operator()(const Entry* e) const noexcept { return e->hash; }
  size_t operator()(const Probe& p) const noexcept { return p.hash; }
};

struct EntryEq {
  using is_transparent = void;
  static std::string_view text(const Entry* e) { return {e->text(), e->size}; }
  bool operator()(const Entry* a, const Entry* b) const noexcept { return a == b; }
  bool operator()(const Probe& p, const Entry* e) const noexcept { return p.hash == e->hash && p.text == text(e); }
  bool operator()(const Entry* e, const Probe& p) const noexcept { return (*this)(p, e); }
};

// Shards keep the workers of different scopes from waiting on one lock; each hands
// out the slots of its own numbers. A text's shard comes from the top bits of its
// hash and its place in the shard's table from the low ones, which must not repeat
// across a shard.
struct Shard {
  Shard() { entries.max_load_factor(0.8f); }
  std::mutex mu;
  // Open addressing with each entry's hash beside it: a probe reads an entry's text
  // only when the hashes agree.
  tsl::robin_set<Entry*, EntryHash, EntryEq, std::allocator<Entry*>, true> entries;
  std::vector<uint32_t> freeSlots;
  uint32_t nextSlot = 1;  // slot 0 of shard 0 would be number 0, the empty text
};

// Never destroyed: texts may be dropped by static objects during exit.
Shard* shards() {
  static Shard* s = new Shard[64];
  return s;
}

uint32_t hashOf(std::string_view s) {
  const size_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

static_assert(sizeof(SharedText) == 4);

SharedText SharedText::Find(std::string_view s) {
  SharedText out;
  if (s.empty()) return out;
  const Probe probe{s, hashOf(s)};
  Shard& shard = shards()[probe.hash >> (32 - kShardBits)];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(probe); it != shard.entries.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    out.id_ = (*it)->id;
  }
  return out;
}

uint32_t SharedText::Intern(std::string_view s) {
  if (s.empty()) return 0;
  const Probe probe{s, hashOf(s)};
  const uint32_t shardIndex = probe.hash >> (32 - kShardBits);
  Shard& shard = shards()[shardIndex];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(probe); it != shard.entries.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return (*it)->id;
  }
  uint32_t slot;
  if (!shard.freeSlots.empty()) {
    slot = shard.freeSlots.back();
    shard.freeSlots.pop_back();
  } else {
    if (shard.nextSlot >= (kSegmentsPerShard << kSegmentBits)) throw std::bad_alloc();
    slot = shard.nextSlot++;
  }
  Entry**& segment = segments_[shardIndex][slot >> kSegmentBits];
  if (!segment) {
    // Zeroed pages from the system: only the slots in use are ever touched.
    segment = static_cast<Entry**>(std::calloc(size_t{1} << kSegmentBits, sizeof(Entry*)));
    if (!segment) throw std::bad_alloc();
  }
  const uint32_t id = (slot << kShardBits) | shardIndex;
  void* mem = ::operator new(sizeof(Entry) + s.size());
  auto* e = new (mem) Entry{{1}, static_cast<uint32_t>(s.size()), id, probe.hash};
  std::memcpy(const_cast<char*>(e->text()), s.data(), s.size());
  shard.entries.insert(e);
  segment[slot & ((1u << kSegmentBits) - 1)] = e;
  return id;
}

void SharedText::ReleaseLast(Entry* e) noexcept {
  const uint32_t shardIndex = e->id & (kShards - 1);
  Shard& shard = shards()[shardIndex];
  {
    std::lock_guard lock(shard.mu);
    // Another holder may have taken the entry from the table meanwhile.
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shard.entries.erase(e);
    const uint32_t slot = e->id >> kShardBits;
    segments_[shardIndex][slot >> kSegmentBits][slot & ((1u << kSegmentBits) - 1)] = nullptr;
    try {
      shard.freeSlots.push_back(slot);
    } catch (...) {
      // Without room to remember it the slot stays unused: a number lost, no harm.
    }
  }
  e->~Entry();
  ::operator delete(e);
}

size_t SharedText::PoolSize() {
  size_t n = 0;
  for (uint32_t i = 0; i < kShards; ++i) {
    Shard& s = shards()[i];
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace lantix::bgppath
