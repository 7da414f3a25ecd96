// PostgreSQL's binary wire format for the array parameters of bulk statements
// (Args::AddBinary). The server reads a binary value with the receive function of the
// parameter's type and never parses text, which for a chunk of thousands of rows costs
// more than writing them. The element parsers accept only the text each type prints
// itself; anything else (abbreviated or upper-case forms, zones, host bits in a
// network) is refused, so that a caller can send that value as text and leave the
// judgement, and the error, to the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantix::store::postgres::pgbinary {

// Element type identifiers of the built-in types.
inline constexpr uint32_t kBoolOID = 16;
inline constexpr uint32_t kInt8OID = 20;
inline constexpr uint32_t kInt2OID = 21;
inline constexpr uint32_t kInt4OID = 23;
inline constexpr uint32_t kTextOID = 25;
inline constexpr uint32_t kCidrOID = 650;
inline constexpr uint32_t kFloat8OID = 701;
inline constexpr uint32_t kInetOID = 869;
inline constexpr uint32_t kTimestampTZOID = 1184;
inline constexpr uint32_t kUUIDOID = 2950;

// A one-dimensional array (lower bound 1) of the elements written, in order.
class ArrayWriter {
 public:
  // `expected` elements of about `element_size` bytes size the buffer; it grows past.
  ArrayWriter(uint32_t element_oid, size_t expected, size_t element_size = 8);

  ArrayWriter& Null();
  ArrayWriter& Int2(int16_t v);
  ArrayWriter& Int4(int32_t v);
  ArrayWriter& Int8(int64_t v);
  ArrayWriter& Float8(double v);
  // A timestamptz element: the server's microseconds since 2000-01-01 00:00 UTC.
  ArrayWriter& TimestampMicros(int64_t since_2000);
  // An element already in its binary form (text bytes, the 16 bytes of a uuid, a
  // network from AppendNetwork).
  ArrayWriter& Raw(std::string_view bytes);

  // The array; the writer is spent.
  std::string Finish();

 private:
  void Length(int32_t n);
  std::string out_;
  uint32_t count_ = 0;
  bool has_null_ = false;
};

// The rows of a binary COPY ... FROM STDIN, header to trailer. Each row is Row(n)
// followed by its n fields in the order of the COPY's column list; each field is in
// the binary form of its column's type, as in an array element.
class CopyWriter {
 public:
  // About `expected_bytes` of rows size the buffer; it grows past.
  explicit CopyWriter(size_t expected_bytes);

  CopyWriter& Row(int16_t fields);
  CopyWriter& Null();
  CopyWriter& Bool(bool v);
  CopyWriter& Int2(int16_t v);
  CopyWriter& Int4(int32_t v);
  CopyWriter& Int8(int64_t v);
  CopyWriter& Raw(std::string_view bytes);

  // The whole stream with its trailer; the writer is spent.
  std::string Finish();

 private:
  std::string out_;
};

// Microseconds since 2000-01-01 00:00 UTC of a time in nanoseconds since 1970, rounded
// to the nearest microsecond (an exact half to the even one) as the server rounds the
// nine digits of a text time.
int64_t TimestampMicrosOf(int64_t unix_nanos);

// The 16 bytes of a UUID written 8-4-4-4-12 in hexadecimal digits of either case.
bool ParseUUID(std::string_view text, std::string& out);

// The 16 bytes of a run of equal UUID texts, parsed once per run: batches repeat the
// same IDs from row to row (one AS and domain, a few devices and peers). `Put` writes
// them with the writer's Raw; false when the text is no UUID.
struct UUIDRun {
  std::string_view text;
  std::string bytes;
  bool parsed = false;
  template <typename Writer>
  bool Put(std::string_view t, Writer& w) {
    if (!parsed || t != text) {
      if (!ParseUUID(t, bytes)) return false;
      text = t;
      parsed = true;
    }
    w.Raw(bytes);
    return true;
  }
};

// The binary form of an inet or cidr value from its text. For inet: a host address
// as FormatIPAddr prints it (dotted quad, RFC 5952), no length and no zone. For cidr:
// such an address, "/" and the length, no bit set after the length. False for any
// other text; `out` is then unspecified.
bool AppendNetwork(std::string_view text, bool cidr, std::string& out);

// True when the text may travel in binary: no NUL byte, which no text value holds.
inline bool TextFits(std::string_view text) { return text.find('\0') == std::string_view::npos; }

}  // namespace lantix::store::postgres::pgbinary
