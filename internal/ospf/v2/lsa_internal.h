// Shared by the LSA decoders: opening an LSA of a given type.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <span>

#include "internal/base/error.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/lsa.h"

namespace lantix::ospf::v2::internal {

// Decodes the header of `lsa`, checks its LS type is one of `types` and that its
// length lies between `min_length` and the bytes given, and sets `body` to the bytes
// between the header and the length.
inline Result<LSAHeader> OpenLSA(std::span<const uint8_t> lsa, const char* name,
                                 std::initializer_list<uint8_t> types, size_t min_length, Reader& body) {
  LSAHeader h;
  if (auto st = h.Unmarshal(lsa); !st) return Fail(st.error());
  bool type_ok = false;
  for (uint8_t t : types) type_ok = type_ok || h.LSType == t;
  if (!type_ok) return Fail(Code::kInvalid, fmt::format("not a {}: LS type {}", name, h.LSType));
  if (h.Length < min_length) {
    return Fail(Code::kInvalid, fmt::format("{} too short: {} bytes", name, h.Length));
  }
  if (h.Length > lsa.size()) {
    return Fail(Code::kInvalid, fmt::format("{} length {} exceeds the {} bytes given", name, h.Length, lsa.size()));
  }
  body = Reader(lsa.subspan(kLSAHeaderLength, h.Length - kLSAHeaderLength));
  return h;
}

}  // namespace lantix::ospf::v2::internal
