// Open-addressing hash sets of small fixed-size keys, for the live prefix sets of
// BMP sessions: a full table is millions of entries per session, so each entry is
// its key and nothing else (no node, no pointer, no stored hash).
//
// Linear probing with backward-shift deletion (no tombstones), the table doubling at
// three quarters full. `Traits::Empty()` is a key value that never occurs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lantix::bmpserver {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

template <typename K, typename Traits>
class FlatSet {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(K); }

  // True when the key was not there before.
  bool insert(const K& k) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = Traits::Hash(k) & mask_;
    while (!Traits::IsEmpty(slots_[i])) {
      if (slots_[i] == k) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = k;
    ++size_;
    return true;
  }

  bool contains(const K& k) const {
    if (size_ == 0) return false;
    size_t i = Traits::Hash(k) & mask_;
    while (!Traits::IsEmpty(slots_[i])) {
      if (slots_[i] == k) return true;
      i = (i + 1) & mask_;
    }
    return false;
  }

  // True when the key was there.
  bool erase(const K& k) {
    if (size_ == 0) return false;
    size_t i = Traits::Hash(k) & mask_;
    while (!(slots_[i] == k)) {
      if (Traits::IsEmpty(slots_[i])) return false;
      i = (i + 1) & mask_;
    }
    // Backward shift: move later members of the run into the hole when their home
    // slot does not lie cyclically between the hole and their position.
    size_t hole = i;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (Traits::IsEmpty(slots_[j])) break;
      size_t home = Traits::Hash(slots_[j]) & mask_;
      bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Traits::Empty();
    --size_;
    return true;
  }

  template <typename F>
  void ForEach(F&& f) const {
    for (const K& k : slots_) {
      if (!Traits::IsEmpty(k)) f(k);
    }
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    mask_ = 0;
  }

 private:
  void grow() {
    size_t n = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<K> old;
    old.swap(slots_);
    slots_.assign(n, Traits::Empty());
    mask_ = n - 1;
    for (const K& k : old) {
      if (Traits::IsEmpty(k)) continue;
      size_t i = Traits::Hash(k) & mask_;
      while (!Traits::IsEmpty(slots_[i])) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }

  std::vector<K> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

struct U64Traits {
  static constexpr uint64_t Empty() { return ~0ULL; }
  static bool IsEmpty(uint64_t k) { return k == ~0ULL; }
  static size_t Hash(uint64_t k) { return static_cast<size_t>(mix64(k)); }
};
using U64Set = FlatSet<uint64_t, U64Traits>;

}  // namespace lantix::bmpserver
