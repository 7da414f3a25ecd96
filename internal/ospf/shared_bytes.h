// An immutable byte string shared by reference count, kept in one allocation with its
// count and length: the LSA bytes a link-state database stores and hands out without
// copying. An area of small LSAs then costs little more than its LSAs (a shared
// vector costs a control block, the vector and its buffer: three times the bytes of a
// 36-byte summary LSA on its own).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace lantix::ospf {

class SharedBytes {
 public:
  SharedBytes() = default;
  // A new string holding a copy of `bytes`.
  static SharedBytes Copy(std::span<const uint8_t> bytes) {
    SharedBytes s;
    void* mem = ::operator new(sizeof(Head) + bytes.size());
    s.head_ = new (mem) Head{};
    s.head_->size = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(static_cast<unsigned char*>(mem) + sizeof(Head), bytes.data(), bytes.size());
    return s;
  }
  SharedBytes(const SharedBytes& o) noexcept : head_(o.head_) {
    if (head_) head_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBytes(SharedBytes&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  SharedBytes& operator=(SharedBytes o) noexcept {
    std::swap(head_, o.head_);
    return *this;
  }
  ~SharedBytes() {
    if (head_ && head_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      head_->~Head();
      ::operator delete(head_);
    }
  }

  // The first byte (the same pointer for every copy of one string), or null.
  const uint8_t* get() const { return head_ ? reinterpret_cast<const uint8_t*>(head_ + 1) : nullptr; }
  size_t size() const { return head_ ? head_->size : 0; }
  std::span<const uint8_t> span() const { return {get(), size()}; }
  explicit operator bool() const { return head_ != nullptr; }

 private:
  struct Head {
    std::atomic<uint32_t> refs{1};
    uint32_t size = 0;
  };
  static_assert(sizeof(Head) == 8);
  Head* head_ = nullptr;
};

}  // namespace lantix::ospf
