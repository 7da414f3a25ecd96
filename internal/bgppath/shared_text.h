// Interned, immutable texts. A full table repeats the same few AS paths, community
// lists, peer addresses and IDs across hundreds of thousands of paths; a SharedText
// holds one pointer to the single copy of its content that the process keeps, so
// equal texts cost one allocation between them and compare by pointer.
//
// The copy lives while any SharedText refers to it (an atomic count); the last one
// to go removes it from the table. The empty text holds no copy at all. Safe to make,
// copy and drop from any thread.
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
    size_t hash;
    // The text follows the header.
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  };

  SharedText() = default;
  SharedText(std::string_view s) : p_(Intern(s)) {}  // NOLINT: a text converts implicitly
  SharedText(const std::string& s) : p_(Intern(s)) {}  // NOLINT
  SharedText(const char* s) : p_(Intern(s ? std::string_view(s) : std::string_view())) {}  // NOLINT
  SharedText(const SharedText& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  SharedText& operator=(const SharedText& o) noexcept {
    if (p_ != o.p_) {
      if (o.p_) o.p_->refs.fetch_add(1, std::memory_order_relaxed);
      Release(p_);
      p_ = o.p_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      Release(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { Release(p_); }

  std::string_view view() const { return p_ ? std::string_view(p_->text(), p_->size) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return p_ == nullptr; }
  size_t size() const { return p_ ? p_->size : 0; }
  const char* data() const { return p_ ? p_->text() : ""; }
  // Equal contents share one entry, so this is a stable identity for hashing.
  const void* identity() const { return p_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    if (a.p_ == b.p_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) { return a.view() <=> b; }

  // Distinct texts held now (tests and benchmarks).
  static size_t PoolSize();

 private:
  static Entry* Intern(std::string_view s);
  static void Release(Entry* e) noexcept {
    if (!e) return;
    // Only the step to zero takes the table's lock, so that a concurrent Intern of
    // the same text either sees the entry alive or not at all.
    uint32_t r = e->refs.load(std::memory_order_relaxed);
    while (r > 1) {
      if (e->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
    ReleaseLast(e);
  }
  static void ReleaseLast(Entry* e) noexcept;

  Entry* p_ = nullptr;
};

}  // namespace lantix::bgppath

template <>
struct std::hash<lantix::bgppath::SharedText> {
  size_t operator()(const lantix::bgppath::SharedText& t) const noexcept {
    return std::hash<const void*>{}(t.identity());
  }
};
