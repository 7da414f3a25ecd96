#include "internal/bgppath/shared_text.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace lantix::bgppath {

namespace {

using Entry = SharedText::Entry;

struct Probe {
  std::string_view text;
  size_t hash;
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

// Shards keep the workers of different scopes from waiting on one lock.
constexpr size_t kShards = 64;

struct Shard {
  std::mutex mu;
  std::unordered_set<Entry*, EntryHash, EntryEq> entries;
};

struct Pool {
  std::array<Shard, kShards> shards;
  Shard& of(size_t hash) { return shards[(hash >> 7) % kShards]; }
};

// Never destroyed: texts may be dropped by static objects during exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

SharedText::Entry* SharedText::Intern(std::string_view s) {
  if (s.empty()) return nullptr;
  const Probe probe{s, std::hash<std::string_view>{}(s)};
  Shard& shard = pool().of(probe.hash);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(probe); it != shard.entries.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return *it;
  }
  void* mem = ::operator new(sizeof(Entry) + s.size());
  auto* e = new (mem) Entry{{1}, static_cast<uint32_t>(s.size()), probe.hash};
  std::memcpy(const_cast<char*>(e->text()), s.data(), s.size());
  shard.entries.insert(e);
  return e;
}

void SharedText::ReleaseLast(Entry* e) noexcept {
  Shard& shard = pool().of(e->hash);
  {
    std::lock_guard lock(shard.mu);
    // Another holder may have taken the entry from the table meanwhile.
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shard.entries.erase(e);
  }
  e->~Entry();
  ::operator delete(e);
}

size_t SharedText::PoolSize() {
  size_t n = 0;
  for (auto& s : pool().shards) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace lantix::bgppath
