// Interned, immutable texts. A full table repeats the same few AS paths, community
// lists, peer addresses and IDs across hundreds of thousands of paths; a SharedText
// holds the 32-bit number of the single copy of its content that the process keeps,
// so equal texts cost one allocation between them, compare by number and a record
// with many texts stays small.
//
// The copy lives while any SharedText refers to it (an atomic count); the last one
// to go removes it from the table and frees its number for a later text. The empty
// text holds no copy at all (number 0). Safe to make, copy and drop from any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lantix::bgppath {

class SharedText {
 public:
  struct Entry {
    std::atomic<uint32_t> refs;
    uint32_t size;
    uint32_t id;
    uint32_t hash;
    // The text follows the header.
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  };

  SharedText() = default;
  SharedText(std::string_view s) : id_(Intern(s)) {}  // NOLINT: a text converts implicitly
  SharedText(const std::string& s) : id_(Intern(s)) {}  // NOLINT
  SharedText(const char* s) : id_(Intern(s ? std::string_view(s) : std::string_view())) {}  // NOLINT
  SharedText(const SharedText& o) noexcept : id_(o.id_) {
    if (id_) entryOf(id_)->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SharedText& operator=(const SharedText& o) noexcept {
    if (id_ != o.id_) {
      if (o.id_) entryOf(o.id_)->refs.fetch_add(1, std::memory_order_relaxed);
      Release(id_);
      id_ = o.id_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      Release(id_);
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  ~SharedText() { Release(id_); }

  // The held copy of `s`, or the empty text when no copy of it is held now; makes none.
  static SharedText Find(std::string_view s);

  std::string_view view() const {
    if (!id_) return {};
    const Entry* e = entryOf(id_);
    return {e->text(), e->size};
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return id_ == 0; }
  size_t size() const { return id_ ? entryOf(id_)->size : 0; }
  const char* data() const { return id_ ? entryOf(id_)->text() : ""; }
  // Equal contents share one entry, so this is a stable identity for hashing.
  const void* identity() const { return id_ ? entryOf(id_) : nullptr; }
  // The number of the copy (0 for the empty text): equal texts, equal numbers.
  uint32_t id() const { return id_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.id_ == b.id_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    if (a.id_ == b.id_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) { return a.view() <=> b; }

  // Distinct texts held now (tests and benchmarks).
  static size_t PoolSize();

 private:
  // A number names its shard (low bits) and its slot there; a shard's slots sit in
  // fixed-size segments that never move (allocated on first use, never freed), so a
  // held number reads its entry without a lock.
  static constexpr uint32_t kShardBits = 6;
  static constexpr uint32_t kShards = 1u << kShardBits;
  static constexpr uint32_t kSegmentBits = 16;
  static constexpr uint32_t kSegmentsPerShard = 1u << (32 - kShardBits - kSegmentBits);
  static inline Entry** segments_[kShards][kSegmentsPerShard] = {};
  static Entry* entryOf(uint32_t id) noexcept {
    const uint32_t slot = id >> kShardBits;
    return segments_[id & (kShards - 1)][slot >> kSegmentBits][slot & ((1u << kSegmentBits) - 1)];
  }

  static uint32_t Intern(std::string_view s);
  static void Release(uint32_t id) noexcept {
    if (!id) return;
    Entry* e = entryOf(id);
    // Only the step to zero takes the table's lock, so that a concurrent Intern of
    // the same text either sees the entry alive or not at all.
    uint32_t r = e->refs.load(std::memory_order_relaxed);
    while (r > 1) {
      if (e->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
    ReleaseLast(e);
  }
  static void ReleaseLast(Entry* e) noexcept;

  uint32_t id_ = 0;
};

// Hashing by number for open-addressing tables, whose slots come from the low bits.
struct SharedTextHash {
  size_t operator()(const SharedText& t) const noexcept {
    uint64_t x = t.id();
    x *= 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

}  // namespace lantix::bgppath

template <>
struct std::hash<lantix::bgppath::SharedText> {
  size_t operator()(const lantix::bgppath::SharedText& t) const noexcept {
    return lantix::bgppath::SharedTextHash{}(t);
  }
};
