// Builders of BGP wire bytes for the codec tests, benchmarks and fuzz seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lantix::bgp::testwire {

using Bytes = std::vector<uint8_t>;

// "0a 01 ff" or "0a01ff": hexadecimal pairs, blanks ignored.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline Bytes U16(uint32_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

// A TLV with a 2-byte type and a 2-byte length.
inline Bytes TLV(uint16_t type, const Bytes& value) {
  Bytes b;
  Put16(b, type);
  Put16(b, static_cast<uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// A path attribute; the extended-length form when the value needs it or `ext` is set.
inline Bytes Attr(uint8_t flags, uint8_t type, const Bytes& value, bool ext = false) {
  Bytes b;
  if (ext || value.size() > 255) flags |= 0x10;
  b.push_back(flags);
  b.push_back(type);
  if (flags & 0x10) {
    Put16(b, static_cast<uint32_t>(value.size()));
  } else {
    b.push_back(static_cast<uint8_t>(value.size()));
  }
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// An UPDATE body: withdrawn routes, path attributes, NLRI.
inline Bytes UpdateBody(const Bytes& withdrawn, const Bytes& attrs, const Bytes& nlri) {
  Bytes b;
  Put16(b, static_cast<uint32_t>(withdrawn.size()));
  b.insert(b.end(), withdrawn.begin(), withdrawn.end());
  Put16(b, static_cast<uint32_t>(attrs.size()));
  b.insert(b.end(), attrs.begin(), attrs.end());
  b.insert(b.end(), nlri.begin(), nlri.end());
  return b;
}

// A whole BGP message: marker, length, type, body.
inline Bytes BGPMessage(uint8_t type, const Bytes& body) {
  Bytes b(16, 0xFF);
  Put16(b, static_cast<uint32_t>(19 + body.size()));
  b.push_back(type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace lantix::bgp::testwire
