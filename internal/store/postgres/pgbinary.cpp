/*
 * Builds PostgreSQL binary values by appending big-endian fields to one growing string, each value
 * preceded by its byte length. The array writer emits its header first with placeholders for the
 * null flag and the size, and Finish patches them once the elements are known; the COPY writer
 * needs no patching and closes with a trailer. Finish moves the buffer out, so it must be the last
 * call on a writer. ParseUUID and AppendNetwork turn text into bytes of the kind that Raw takes.
 */
#include "internal/store/postgres/pgbinary.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/ipaddr.h"

namespace lantix::store::postgres::pgbinary {

namespace {

void PutBE32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// Overwrites four bytes that must already exist, since indexing does not grow the string; the
// constructor has written the whole header before Finish patches it.
void PatchBE32(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

// Header: dimensions, has-null flag, element type, then (size, lower bound) of the
// one dimension.
constexpr size_t kHasNullAt = 4;
// The header is five 4-byte words, so the size is the fourth, at 3 * 4 = 12, and the elements
// start at 20.
constexpr size_t kSizeAt = 12;
constexpr size_t kHeader = 20;

// The server's address family codes in inet's binary form.
constexpr char kFamilyIPv4 = 2;
constexpr char kFamilyIPv6 = 3;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four descriptive bytes come before the address, giving 8 bytes for IPv4 and 20 for IPv6. A
// length of 128 still fits its single byte, as 0x80.
void AppendAddress(const IPAddr& a, int bits, bool cidr, std::string& out) {
  const bool v4 = a.Family == 4;
  const size_t n = v4 ? 4 : 16;
  out.push_back(v4 ? kFamilyIPv4 : kFamilyIPv6);
  out.push_back(static_cast<char>(bits));
  out.push_back(cidr ? 1 : 0);
  out.push_back(static_cast<char>(n));
  out.append(reinterpret_cast<const char*>(a.Bytes.data()), n);
}

}  // namespace

ArrayWriter::ArrayWriter(uint32_t element_oid, size_t expected, size_t element_size) {
  out_.reserve(kHeader + expected * (4 + element_size));
  PutBE32(out_, 1);  // dimensions
  PutBE32(out_, 0);  // has nulls, set by Finish
  PutBE32(out_, element_oid);
  PutBE32(out_, 0);  // size, set by Finish
  PutBE32(out_, 1);  // lower bound
}

// Starts each element and counts it, so the size patched by Finish matches what was written. The
// caller must append exactly n bytes next, or none for -1; otherwise the reader would take later
// bytes for a length.
void ArrayWriter::Length(int32_t n) {
  PutBE32(out_, static_cast<uint32_t>(n));
  ++count_;
}

ArrayWriter& ArrayWriter::Null() {
  Length(-1);
  has_null_ = true;
  return *this;
}

ArrayWriter& ArrayWriter::Int2(int16_t v) {
  Length(2);
  const auto u = static_cast<uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
  return *this;
}

ArrayWriter& ArrayWriter::Int4(int32_t v) {
  Length(4);
  PutBE32(out_, static_cast<uint32_t>(v));
  return *this;
}

ArrayWriter& ArrayWriter::Int8(int64_t v) {
  Length(8);
  const auto u = static_cast<uint64_t>(v);
  PutBE32(out_, static_cast<uint32_t>(u >> 32));
  PutBE32(out_, static_cast<uint32_t>(u));
  return *this;
}

// Copies the bit pattern rather than converting the number: 1.0 travels as 0x3FF0000000000000 in
// Int8's byte order.
ArrayWriter& ArrayWriter::Float8(double v) {
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  return Int8(static_cast<int64_t>(bits));
}

ArrayWriter& ArrayWriter::TimestampMicros(int64_t since_2000) { return Int8(since_2000); }

int64_t TimestampMicrosOf(int64_t unix_nanos) {
  constexpr int64_t kEpochShiftMicros = 946684800LL * 1000000;
  int64_t q = unix_nanos / 1000, r = unix_nanos % 1000;
  // Division truncates toward zero, so a negative remainder is turned into a floor: -1 ns gives q
  // = 0, r = -1, then q = -1, r = 999, which rounds up to 0.
  if (r < 0) {
    r += 1000;
    --q;
  }
  // On an exact half only an odd q moves up: 2500 ns stays at 2, 3500 ns becomes 4.
  if (r > 500 || (r == 500 && (q & 1))) ++q;
  return q - kEpochShiftMicros;
}

ArrayWriter& ArrayWriter::Raw(std::string_view bytes) {
  Length(static_cast<int32_t>(bytes.size()));
  out_.append(bytes);
  return *this;
}

std::string ArrayWriter::Finish() {
  PatchBE32(out_, kHasNullAt, has_null_ ? 1 : 0);
  PatchBE32(out_, kSizeAt, count_);
  // A member is not moved implicitly on return; without the move the whole buffer would be copied.
  return std::move(out_);
}

CopyWriter::CopyWriter(size_t expected_bytes) {
  // The 19 bytes are the 11-byte signature and two 4-byte words; the last 2 are the trailer.
  out_.reserve(19 + expected_bytes + 2);
  // Signature, flags (no OIDs), header extension length.
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  out_.append(kSignature, sizeof kSignature);  // with its terminating zero byte
  PutBE32(out_, 0);
  PutBE32(out_, 0);
}

// Nothing here checks the count against the fields that follow, so the caller must write exactly
// that many, nulls included.
CopyWriter& CopyWriter::Row(int16_t fields) {
  const auto u = static_cast<uint16_t>(fields);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
  return *this;
}

CopyWriter& CopyWriter::Null() {
  PutBE32(out_, static_cast<uint32_t>(-1));
  return *this;
}

CopyWriter& CopyWriter::Bool(bool v) {
  PutBE32(out_, 1);
  out_.push_back(v ? 1 : 0);
  return *this;
}

CopyWriter& CopyWriter::Int2(int16_t v) {
  PutBE32(out_, 2);
  const auto u = static_cast<uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
  return *this;
}

CopyWriter& CopyWriter::Int4(int32_t v) {
  PutBE32(out_, 4);
  PutBE32(out_, static_cast<uint32_t>(v));
  return *this;
}

CopyWriter& CopyWriter::Int8(int64_t v) {
  PutBE32(out_, 8);
  const auto u = static_cast<uint64_t>(v);
  PutBE32(out_, static_cast<uint32_t>(u >> 32));
  PutBE32(out_, static_cast<uint32_t>(u));
  return *this;
}

CopyWriter& CopyWriter::Raw(std::string_view bytes) {
  PutBE32(out_, static_cast<uint32_t>(bytes.size()));
  out_.append(bytes);
  return *this;
}

std::string CopyWriter::Finish() {
  // The trailer is a field count of -1, the bytes FF FF, in the place where another row would
  // start.
  Row(-1);
  return std::move(out_);
}

bool ParseUUID(std::string_view text, std::string& out) {
  if (text.size() != 36) return false;
  std::array<char, 16> b{};
  size_t n = 0;
  // The groups have even lengths, so a pair never straddles a correctly placed dash and the last
  // pair sits at 34 and 35, within the text. The 32 digits fill b exactly; a dash elsewhere fails
  // as a digit.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[n++] = static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  // Assigned only on success: UUIDRun keeps its earlier text after a failed parse, and its bytes
  // must still match that text.
  out.assign(b.data(), b.size());
  return true;
}

bool AppendNetwork(std::string_view text, bool cidr, std::string& out) {
  if (!cidr) {
    auto a = ParseIPAddr(text);
    // Printing the parsed address and comparing it refuses spellings that parse but are not in the
    // printed form.
    if (!a || !a->Zone.empty() || FormatIPAddr(*a) != text) return false;
    AppendAddress(*a, a->Family == 4 ? 32 : 128, false, out);
    return true;
  }
  auto p = ParseIPPrefix(text);
  if (!p) return false;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || FormatIPAddr(p->Address) != text.substr(0, slash)) return false;
  const size_t n = p->Address.Family == 4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    const int first = static_cast<int>(i) * 8;  // first bit of this byte
    const int keep = std::max(0, std::min(8, p->Bits - first));
    const auto host = static_cast<uint8_t>(keep == 8 ? 0 : 0xFF >> keep);
    if (p->Address.Bytes[i] & host) return false;
  }
  AppendAddress(p->Address, p->Bits, true, out);
  return true;
}

}  // namespace lantix::store::postgres::pgbinary
