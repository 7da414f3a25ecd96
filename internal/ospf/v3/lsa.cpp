/*
 * Converts OSPFv3 LSAs between wire bytes and structs, keeping no state between calls. Each body
 * decoder starts with Open, which checks the type and the length and returns the header with a
 * reader limited to the body. The minimum length a decoder passes to Open covers its fixed fields,
 * which is why those reads are dereferenced unchecked; enlarging the fixed part means raising that
 * minimum. Variable parts are checked as they are read. Encoding runs the other way and fills in
 * the checksum last.
 */
#include "internal/ospf/v3/lsa.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "internal/ospf/bytes.h"

namespace lantix::ospf::v3 {
namespace {

using ::lantix::ospf::Load16;
using ::lantix::ospf::Load24;
using ::lantix::ospf::Load32;
using ::lantix::ospf::Reader;
using ::lantix::ospf::Store16;
using ::lantix::ospf::Store24;
using ::lantix::ospf::Store32;

std::unexpected<Error> Invalid(std::string message) {
  return Fail(Code::kInvalid, std::move(message));
}

// The header of an LSA of type `type` whose body is at least `min_length - 20` bytes,
// and a reader over its body (bounded by the LSA's length field).
struct Opened {
  LSAHeader header;
  Reader body;
};

// The span and the length field are checked separately. A Router-LSA with length 40 given in 48
// bytes passes with a 20-byte body, and the last 8 bytes are ignored; given in 32 bytes it is
// refused.
Result<Opened> Open(std::span<const uint8_t> lsa, uint16_t type, size_t min_length,
                    std::string_view name) {
  if (lsa.size() < min_length) {
    return Invalid(fmt::format("v3 {} too short: {} bytes", name, lsa.size()));
  }
  Opened out;
  if (auto st = out.header.Unmarshal(lsa); !st) return Fail(st.error());
  if (out.header.LSType != type) {
    return Invalid(fmt::format("not a v3 {}: type 0x{:04x}", name, out.header.LSType));
  }
  size_t length = out.header.Length;
  // A length field below 20 would make the subtraction for the body size wrap around.
  if (length < min_length) {
    return Invalid(fmt::format("v3 {} too short: {} bytes", name, length));
  }
  if (length > lsa.size()) {
    return Invalid(
        fmt::format("v3 {} length {} runs past the {} bytes given", name, length, lsa.size()));
  }
  out.body = Reader(lsa.subspan(kLSAHeaderLength, length - kLSAHeaderLength));
  return out;
}

// The address part of a prefix whose length and options were read already.
Status ReadPrefixAddress(Reader& r, PrefixData& p) {
  // This must come before the copy: length 129 would give 20 wire bytes, more than the 16 that
  // Prefix holds.
  if (p.PrefixLength > 128) {
    return Invalid(fmt::format("prefix length {} exceeds 128", p.PrefixLength));
  }
  // Addresses take whole 32-bit words: length 65 needs 12 bytes, length 128 needs 16, and length 0
  // needs none.
  size_t n = p.WireBytes();
  auto bytes = r.Bytes(n);
  if (!bytes) {
    return Invalid(fmt::format("prefix of length {} needs {} bytes, {} left", p.PrefixLength, n,
                               r.Remaining()));
  }
  // Clears the bytes the wire form leaves out, so that equal prefixes compare equal.
  p.Prefix.fill(0);
  std::copy(bytes->begin(), bytes->end(), p.Prefix.begin());
  return Ok();
}

// PrefixLength, PrefixOptions, the 16-bit field and the address.
Result<PrefixData> ReadPrefix(Reader& r) {
  // Covers the three reads that follow, 1 + 1 + 2 bytes.
  if (!r.Has(4)) return Invalid(fmt::format("prefix needs 4 bytes, {} left", r.Remaining()));
  PrefixData p;
  p.PrefixLength = *r.U8();
  p.PrefixOptions = *r.U8();
  p.Metric = *r.U16();
  if (auto st = ReadPrefixAddress(r, p); !st) return Fail(st.error());
  return p;
}

// Prefixes up to `count`, stopping at the first that does not decode.
std::vector<PrefixData> ReadPrefixes(Reader& r, size_t count) {
  std::vector<PrefixData> out;
  // `count` comes from the LSA and may be far too large. A prefix takes at least 4 bytes, so the
  // remaining bytes limit what is reserved.
  out.reserve(std::min<size_t>(count, r.Remaining() / 4));
  for (size_t i = 0; i < count; ++i) {
    auto p = ReadPrefix(r);
    // The start of the next prefix depends on the length of this one, so decoding cannot resume
    // after a failure. The caller gets a shorter list and no error.
    if (!p) break;
    out.push_back(*p);
  }
  return out;
}

// Serves AS-External and NSSA LSAs, whose bodies share one layout. The forwarding address, the tag
// and the referenced ID follow the prefix in that order, and an absent one takes no space, so the
// three checks must keep their order.
Result<ASExternalLSA> ParseExternal(std::span<const uint8_t> lsa, uint16_t type,
                                    std::string_view name) {
  auto opened = Open(lsa, type, kLSAHeaderLength + 8, name);
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  ASExternalLSA out;
  out.Header = opened->header;
  out.Flags = *r.U8();
  out.MetricType = (out.Flags & kExternalFlagE) ? 2 : 1;
  out.Metric = *r.U24();
  // ReadPrefix does not fit here because the 16 bits after the options are the referenced LS type;
  // Prefix.Metric stays 0.
  out.Prefix.PrefixLength = *r.U8();
  out.Prefix.PrefixOptions = *r.U8();
  out.RefLSType = *r.U16();
  if (auto st = ReadPrefixAddress(r, out.Prefix); !st) {
    return FailWrap(st.error(), fmt::format("v3 {}", name));
  }
  if (out.Flags & kExternalFlagF) {
    auto addr = r.Bytes(16);
    if (!addr) return Invalid(fmt::format("v3 {}: forwarding address truncated", name));
    std::array<uint8_t, 16> a{};
    std::copy(addr->begin(), addr->end(), a.begin());
    out.ForwardingAddress = a;
  }
  if (out.Flags & kExternalFlagT) {
    auto tag = r.U32();
    if (!tag) return Invalid(fmt::format("v3 {}: external route tag truncated", name));
    out.ExternalRouteTag = *tag;
  }
  if (out.RefLSType != 0) {
    auto id = r.U32();
    if (!id) return Invalid(fmt::format("v3 {}: referenced link state ID truncated", name));
    out.RefLSID = *id;
  }
  return out;
}

}  // namespace

Status LSAHeader::Unmarshal(std::span<const uint8_t> data, size_t offset) {
  // Comparing the offset first keeps the subtraction from wrapping around, which adding 20 to a
  // huge offset could do.
  if (offset > data.size() || data.size() - offset < kLSAHeaderLength) {
    size_t have = offset > data.size() ? 0 : data.size() - offset;
    return Invalid(
        fmt::format("buffer too small for LSA header: need {}, have {}", kLSAHeaderLength, have));
  }
  const uint8_t* p = data.data() + offset;
  LSAge = Load16(p);
  LSType = Load16(p + 2);
  LSID = Load32(p + 4);
  AdvRouter = Load32(p + 8);
  SeqNumber = Load32(p + 12);
  Checksum = Load16(p + 16);
  Length = Load16(p + 18);
  return Ok();
}

// Uses the same field positions as Unmarshal; a change to one needs the same change in the other.
// The age is written with its DoNotAge bit.
Status LSAHeader::Marshal(std::span<uint8_t> buf, size_t offset) const {
  if (offset > buf.size() || buf.size() - offset < kLSAHeaderLength) {
    size_t have = offset > buf.size() ? 0 : buf.size() - offset;
    return Invalid(
        fmt::format("buffer too small for LSA header: need {}, have {}", kLSAHeaderLength, have));
  }
  uint8_t* p = buf.data() + offset;
  Store16(p, LSAge);
  Store16(p + 2, LSType);
  Store32(p + 4, LSID);
  Store32(p + 8, AdvRouter);
  Store32(p + 12, SeqNumber);
  Store16(p + 16, Checksum);
  Store16(p + 18, Length);
  return Ok();
}

int CompareLSA(const LSAHeader& a, const LSAHeader& b) { return CompareLSAInstances(a, b); }

Result<size_t> MarshalRouterLSA(std::span<uint8_t> buf, size_t offset, uint8_t flags,
                                uint32_t options, std::span<const RouterLink> links,
                                const LSAHeader& header) {
  size_t length = kLSAHeaderLength + 4 + 16 * links.size();
  // The length field has 16 bits: 4094 interfaces give 65528 bytes and fit, 4095 give 65544 and do
  // not.
  if (length > 0xFFFF) {
    return Invalid(fmt::format("v3 Router-LSA too long: {} interfaces", links.size()));
  }
  size_t have = offset > buf.size() ? 0 : buf.size() - offset;
  if (have < length) {
    return Invalid(fmt::format("buffer too small for Router-LSA: need {}, have {}", length, have));
  }
  // Cut to exactly this LSA, so the checksum does not take in whatever else `buf` holds.
  std::span<uint8_t> out = buf.subspan(offset, length);
  // Works on a copy, so the type, checksum and length in the caller's header are ignored and left
  // as they were.
  LSAHeader h = header;
  h.LSType = kRouterLSA;
  h.Checksum = 0;
  h.Length = static_cast<uint16_t>(length);
  (void)h.Marshal(out);
  uint8_t* p = out.data() + kLSAHeaderLength;
  p[0] = flags;
  Store24(p + 1, options & 0xFFFFFF);
  p += 4;
  for (const RouterLink& l : links) {
    p[0] = l.Type;
    p[1] = 0;
    Store16(p + 2, l.Metric);
    Store32(p + 4, l.InterfaceID);
    Store32(p + 8, l.NeighborInterfaceID);
    Store32(p + 12, l.NeighborRouterID);
    p += 16;
  }
  // Must stay the last write, since the checksum depends on the finished body.
  Store16(out.data() + kLSAChecksumOffset, FletcherChecksum(out, kLSAChecksumOffset));
  return length;
}

Result<RouterLSA> ParseRouterLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kRouterLSA, kLSAHeaderLength + 4, "Router-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  RouterLSA out;
  out.Header = opened->header;
  out.Flags = *r.U8();
  out.Options = *r.U24();
  out.Links.reserve(r.Remaining() / 16);
  // The LSA has no interface count; entries are read while 16 bytes remain. With 40 bytes left
  // that gives two links, and the last 8 bytes are ignored.
  while (r.Has(16)) {
    auto b = *r.Bytes(16);
    RouterLink l;
    l.Type = b[0];
    l.Metric = Load16(b.data() + 2);
    l.InterfaceID = Load32(b.data() + 4);
    l.NeighborInterfaceID = Load32(b.data() + 8);
    l.NeighborRouterID = Load32(b.data() + 12);
    out.Links.push_back(l);
  }
  return out;
}

Result<NetworkLSA> ParseNetworkLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kNetworkLSA, kLSAHeaderLength + 4, "Network-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  NetworkLSA out;
  out.Header = opened->header;
  (void)r.U8();
  out.Options = *r.U24();
  // The minimum length admits a body without routers, which gives an empty list.
  out.AttachedRouters.reserve(r.Remaining() / 4);
  while (r.Has(4)) out.AttachedRouters.push_back(*r.U32());
  return out;
}

Result<IntraAreaPrefixLSA> ParseIntraAreaPrefixLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kIntraAreaPrefixLSA, kLSAHeaderLength + 12, "Intra-Area-Prefix-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  IntraAreaPrefixLSA out;
  out.Header = opened->header;
  // Kept as claimed by the LSA, so it can exceed Prefixes.size() when decoding stopped early.
  out.NumPrefixes = *r.U16();
  out.RefLSType = *r.U16();
  out.RefLSID = *r.U32();
  out.RefAdvRouter = *r.U32();
  out.Prefixes = ReadPrefixes(r, out.NumPrefixes);
  return out;
}

Result<LinkLSA> ParseLinkLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kLinkLSA, kLSAHeaderLength + 24, "Link-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  LinkLSA out;
  out.Header = opened->header;
  out.Priority = *r.U8();
  out.Options = *r.U24();
  auto addr = *r.Bytes(16);
  // An address of all zero bytes is "::" and leaves LinkLocalAddr empty.
  if (std::any_of(addr.begin(), addr.end(), [](uint8_t b) { return b != 0; })) {
    std::array<uint8_t, 16> a{};
    std::copy(addr.begin(), addr.end(), a.begin());
    out.LinkLocalAddr = a;
  }
  uint32_t count = *r.U32();
  out.Prefixes = ReadPrefixes(r, count);
  return out;
}

Result<InterAreaPrefixLSA> ParseInterAreaPrefixLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kInterAreaPrefixLSA, kLSAHeaderLength + 8, "Inter-Area-Prefix-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  InterAreaPrefixLSA out;
  out.Header = opened->header;
  (void)r.U8();
  out.Metric = *r.U24();
  auto p = ReadPrefix(r);
  // With a single prefix there is nothing to keep, so a bad one fails the whole LSA, unlike in the
  // prefix lists.
  if (!p) return FailWrap(p.error(), "v3 Inter-Area-Prefix-LSA");
  out.Prefix = *p;
  return out;
}

Result<InterAreaRouterLSA> ParseInterAreaRouterLSA(std::span<const uint8_t> lsa) {
  auto opened = Open(lsa, kInterAreaRouterLSA, kLSAHeaderLength + 12, "Inter-Area-Router-LSA");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  InterAreaRouterLSA out;
  out.Header = opened->header;
  (void)r.U8();
  out.Options = *r.U24();
  (void)r.U8();
  out.Metric = *r.U24();
  out.DestRouterID = *r.U32();
  return out;
}

Result<ASExternalLSA> ParseASExternalLSA(std::span<const uint8_t> lsa) {
  return ParseExternal(lsa, kASExternalLSA, "AS-External-LSA");
}

Result<NSSAExternalLSA> ParseNSSAExternalLSA(std::span<const uint8_t> lsa) {
  auto ext = ParseExternal(lsa, kNSSALSA, "NSSA-LSA");
  if (!ext) return Fail(ext.error());
  NSSAExternalLSA out;
  // Fills the base part from the shared decoder; the P bit below is then read from the prefix
  // options it filled in.
  static_cast<ASExternalLSA&>(out) = std::move(*ext);
  out.PropagateNSSA = (out.Prefix.PrefixOptions & kPrefixP) != 0;
  return out;
}

IPNet PrefixToIPNet(const PrefixData& prefix) {
  IPNet net;
  int bits = std::min<int>(prefix.PrefixLength, 128);
  for (int i = 0; i < 16; ++i) {
    // Number of prefix bits in byte i. For a /20, bytes 0 and 1 keep 8, byte 2 keeps 4 and gets
    // mask 0xF0, and the rest keep 0. The cast drops the bits shifted above the byte.
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    net.Mask[i] = mask;
    net.IP[i] = prefix.Prefix[i] & mask;
  }
  return net;
}

uint32_t LSAOptions(std::span<const uint8_t> lsa) {
  if (lsa.size() < kLSAHeaderLength + 4) return 0;
  switch (Load16(lsa.data() + 2)) {
    case kLinkLSA:
    case kRouterLSA:
    case kNetworkLSA:
    case kInterAreaRouterLSA:
      // The options follow the 20-byte header and one other byte in all four types. Only the
      // span's size is checked here, not the LSA's length field.
      return Load24(lsa.data() + 21);
    default:
      return 0;
  }
}

}  // namespace lantix::ospf::v3
