// What both OSPF versions share about an LSA instance: the header's ages and
// sequence numbers, and which of two instances of one LSA is the newer (the header
// length and checksum are in fletcher.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Each version brings these into its namespace with one using-directive.
namespace lantix::ospf::lsa {

inline constexpr uint16_t kMaxAge = 3600;
inline constexpr uint16_t kMaxAgeDiff = 900;
inline constexpr uint16_t kLSRefreshTime = 1800;
// The top bit of LS age: the LSA is not aged.
inline constexpr uint16_t kDoNotAge = 0x8000;
inline constexpr uint32_t kInitialSequenceNumber = 0x80000001;
inline constexpr uint32_t kMaxSequenceNumber = 0x7FFFFFFF;

// 1 when `a` is the newer instance, -1 when `b` is, 0 when they are the same
// instance: the higher sequence number (signed), then the higher checksum, then the
// one at MaxAge, then, when the ages differ by more than 900 s, the younger.
// DoNotAge does not take part in the age comparisons. `Header` is either version's
// LSA header (SeqNumber, Checksum, LSAge).
template <class Header>
int CompareLSAInstances(const Header& a, const Header& b) {
  const auto sa = static_cast<int32_t>(a.SeqNumber);
  const auto sb = static_cast<int32_t>(b.SeqNumber);
  if (sa != sb) return sa > sb ? 1 : -1;
  if (a.Checksum != b.Checksum) return a.Checksum > b.Checksum ? 1 : -1;
  const int age_a = a.LSAge & 0x7FFF;
  const int age_b = b.LSAge & 0x7FFF;
  const bool max_a = age_a >= kMaxAge;
  const bool max_b = age_b >= kMaxAge;
  if (max_a != max_b) return max_a ? 1 : -1;
  const int diff = age_a - age_b;
  if (diff > kMaxAgeDiff || -diff > kMaxAgeDiff) return age_a < age_b ? 1 : -1;
  return 0;
}

}  // namespace lantix::ospf::lsa
