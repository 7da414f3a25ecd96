/*
 * Converts between raw bytes and TLV records, which own copies of their values and so do not
 * depend on the input buffer. Parsing comes in a strict and a lenient form that differ in what a
 * truncated TLV does to the result. The Marshal functions build a value and finish in MakeTLV,
 * which alone enforces the 255-byte limit for them.
 */
#include "internal/isis/tlv.h"

#include <fmt/format.h>

namespace lantix::isis {

Result<TLV> MakeTLV(uint8_t type, std::span<const uint8_t> value) {
  // Checked before the cast below, which would turn a size of 256 into a length of 0.
  if (value.size() > kMaxTLVValue) {
    return Fail(Code::kInvalid, fmt::format("TLV {} value is {} bytes; maximum is 255", type, value.size()));
  }
  return TLV{type, static_cast<uint8_t>(value.size()), std::vector<uint8_t>(value.begin(), value.end())};
}

Result<std::vector<TLV>> ParseTLVs(std::span<const uint8_t> data) {
  std::vector<TLV> out;
  Reader r(data);
  while (!r.Empty()) {
    // Taken before the header is read, so errors name where the TLV starts.
    size_t at = r.Offset();
    if (!r.Has(2)) {
      return Fail(Code::kInvalid, fmt::format("truncated TLV header at offset {}: {} bytes left", at, r.Remaining()));
    }
    uint8_t type = *r.U8();
    uint8_t len = *r.U8();
    auto value = r.Bytes(len);
    if (!value) {
      return Fail(Code::kInvalid, fmt::format("truncated TLV {} at offset {}: length {}, {} bytes left", type, at,
                                              len, r.Remaining()));
    }
    out.push_back(TLV{type, len, std::vector<uint8_t>(value->begin(), value->end())});
  }
  return out;
}

std::vector<TLV> ParseTLVsLenient(std::span<const uint8_t> data) {
  std::vector<TLV> out;
  Reader r(data);
  // A single leftover byte ends the loop unreported. For 08 01 00 05 04 AA the result is just TLV
  // 8, since TLV 5 claims four bytes and has one.
  while (r.Has(2)) {
    uint8_t type = *r.U8();
    uint8_t len = *r.U8();
    auto value = r.Bytes(len);
    if (!value) break;
    out.push_back(TLV{type, len, std::vector<uint8_t>(value->begin(), value->end())});
  }
  return out;
}

bool WriteTLV(Writer& w, const TLV& tlv) {
  if (tlv.Value.size() != tlv.Length) {
    // An inconsistent record is refused rather than written with a wrong length.
    w.Fail();
    return false;
  }
  // Stops at the first failed write; when the value does not fit, type and length have already
  // gone to the writer.
  return w.U8(tlv.Type) && w.U8(tlv.Length) && w.Bytes(tlv.Value);
}

// The pointer refers into the caller's sequence and is valid only as long as that element is.
const TLV* FindTLV(std::span<const TLV> tlvs, uint8_t type) {
  for (const TLV& t : tlvs) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

Result<TLV> MarshalAreaAddressesTLV(std::span<const AreaAddress> areas) {
  if (areas.empty()) return Fail(Code::kInvalid, "area addresses TLV needs at least one address");
  std::vector<uint8_t> value;
  for (const AreaAddress& a : areas) {
    if (a.Bytes.empty() || a.Bytes.size() > kMaxAreaAddressLength) {
      return Fail(Code::kInvalid, fmt::format("area address is {} bytes; want 1 to 13", a.Bytes.size()));
    }
    // Each address costs its length plus one: eighteen of 13 bytes take 252 and fit, a nineteenth
    // makes 266 and MakeTLV refuses it.
    value.push_back(static_cast<uint8_t>(a.Bytes.size()));
    value.insert(value.end(), a.Bytes.begin(), a.Bytes.end());
  }
  return MakeTLV(kTLVAreaAddresses, value);
}

Result<TLV> MarshalProtocolsSupportedTLV(std::span<const uint8_t> nlpids) {
  return MakeTLV(kTLVProtocolsSupported, nlpids);
}

// An empty list gives a TLV with no value. At 4 bytes each, 63 addresses fit and 64 do not.
Result<TLV> MarshalIPInterfaceAddressTLV(std::span<const IPAddr> addrs) {
  std::vector<uint8_t> value;
  for (const IPAddr& a : addrs) {
    auto v4 = IPv4Bytes(a);
    if (!v4) return Fail(Code::kInvalid, fmt::format("interface address {} is not IPv4", FormatIPAddr(a)));
    value.insert(value.end(), v4->begin(), v4->end());
  }
  return MakeTLV(kTLVIPInterfaceAddress, value);
}

Result<TLV> MarshalHostnameTLV(std::string_view name) {
  if (name.empty()) return Fail(Code::kInvalid, "empty hostname");
  // The name is copied without a terminator; its end is known only from the TLV length.
  return MakeTLV(kTLVHostname, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

}  // namespace lantix::isis
