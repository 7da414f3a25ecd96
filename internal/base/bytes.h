// Bounds-checked big-endian reading and writing over byte spans for the protocol
// codecs. A Reader never reads past its span: every read either yields a value and
// advances, or yields nothing and leaves the position alone. A Writer never writes
// past its span: a write that does not fit writes nothing, returns false and marks
// the writer failed, so a sequence of writes can be checked once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace lantix {

// Unchecked loads and stores for fixed layouts whose size the caller has checked.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Load24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t Load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Offset() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  bool Has(size_t n) const { return Remaining() >= n; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> U8() {
    if (!Has(1)) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> U16() {
    if (!Has(2)) return std::nullopt;
    uint16_t v = Load16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> U24() {
    if (!Has(3)) return std::nullopt;
    uint32_t v = Load24(data_.data() + pos_);
    pos_ += 3;
    return v;
  }
  std::optional<uint32_t> U32() {
    if (!Has(4)) return std::nullopt;
    uint32_t v = Load32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // The next n bytes, as a view into the span.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (!Has(n)) return std::nullopt;
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // Copies the next N bytes into `out`.
  template <size_t N>
  bool Copy(uint8_t (&out)[N]) {
    return CopyTo(out, N);
  }
  bool CopyTo(uint8_t* out, size_t n) {
    if (!Has(n)) return false;
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A reader over the next n bytes; this reader moves past them.
  std::optional<Reader> Sub(size_t n) {
    auto b = Bytes(n);
    if (!b) return std::nullopt;
    return Reader(*b);
  }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  explicit Writer(std::span<uint8_t> buf) : buf_(buf) {}

  size_t Offset() const { return pos_; }
  size_t Remaining() const { return buf_.size() - pos_; }
  // False once any write did not fit.
  bool Ok() const { return ok_; }
  // The bytes written so far (writable, for fixing up fields).
  std::span<uint8_t> Written() const { return buf_.first(pos_); }
  // Marks the writer failed, for a record found inconsistent while writing it.
  void Fail() { ok_ = false; }

  bool U8(uint8_t v) {
    if (!Reserve(1)) return false;
    buf_[pos_++] = v;
    return true;
  }
  bool U16(uint16_t v) {
    if (!Reserve(2)) return false;
    Store16(buf_.data() + pos_, v);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t v) {
    if (!Reserve(3)) return false;
    buf_[pos_] = static_cast<uint8_t>(v >> 16);
    buf_[pos_ + 1] = static_cast<uint8_t>(v >> 8);
    buf_[pos_ + 2] = static_cast<uint8_t>(v);
    pos_ += 3;
    return true;
  }
  bool U32(uint32_t v) {
    if (!Reserve(4)) return false;
    Store32(buf_.data() + pos_, v);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::span<const uint8_t> b) {
    if (!Reserve(b.size())) return false;
    if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return true;
  }
  bool Zeros(size_t n) {
    if (!Reserve(n)) return false;
    if (n) std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
    return true;
  }

 private:
  bool Reserve(size_t n) {
    if (!ok_ || Remaining() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<uint8_t> buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace lantix
