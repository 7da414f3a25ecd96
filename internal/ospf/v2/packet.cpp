/*
 * Turns OSPFv2 packets from bytes into structs and back. Each Parse function goes through
 * OpenPacket, which checks the common header and leaves a Reader bounded to the body, then checks
 * sizes before it pulls out fields. Each Marshal works out the full length first, lets StartPacket
 * check the room and write the header, writes the body, and ends with FinishPacket, which must
 * come last because the checksum covers the body. The IDs come from Marshal's arguments and the
 * authentication type from the authenticator, so a struct's Hdr has no effect on the output.
 */
#include "internal/ospf/v2/packet.h"

#include <fmt/format.h>

#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/auth.h"

namespace lantix::ospf::v2 {
namespace {

// The names go into the error texts of OpenPacket and StartPacket. The final return covers values
// outside the five known types, so the result can always be formatted.
const char* TypeName(uint8_t type) {
  switch (type) {
    case kTypeHello:
      return "Hello";
    case kTypeDBD:
      return "DBD";
    case kTypeLSRequest:
      return "LSR";
    case kTypeLSUpdate:
      return "LSU";
    case kTypeLSAck:
      return "LSAck";
  }
  return "OSPF packet";
}

// Checks the common header for a packet of `type` and returns it with a reader over
// the body (the bytes between the header and the packet length).
Result<Header> OpenPacket(std::span<const uint8_t> packet, uint8_t type, Reader& body) {
  Header h;
  if (auto st = h.Unmarshal(packet); !st) return Fail(st.error());
  if (h.Type != type) {
    return Fail(Code::kInvalid, fmt::format("not a {} packet: type {}", TypeName(type), h.Type));
  }
  // Must come before the subtraction below: a length of 20 would make 20 - 24 wrap to a huge
  // unsigned size.
  if (h.PacketLength < kHeaderLength) {
    return Fail(Code::kInvalid, fmt::format("{} packet length {} below the {}-byte header", TypeName(type),
                                            h.PacketLength, kHeaderLength));
  }
  if (h.PacketLength > packet.size()) {
    return Fail(Code::kInvalid, fmt::format("{} packet length {} exceeds the {} bytes received",
                                            TypeName(type), h.PacketLength, packet.size()));
  }
  // Bounded by the packet length rather than the buffer, so trailing bytes are never taken for
  // body. A 48-byte Hello leaves a 24-byte body.
  body = Reader(packet.subspan(kHeaderLength, h.PacketLength - kHeaderLength));
  return h;
}

// Reads until the reader is empty, so the headers must be the last part of a packet. No headers at
// all is accepted, as 0 is a multiple of 20; 39 bytes, one short of two headers, is refused.
Status ReadLSAHeaders(Reader& r, const char* what, std::vector<LSAHeader>& out) {
  if (r.Remaining() % kLSAHeaderLength != 0) {
    return Fail(Code::kInvalid, fmt::format("{} carries {} bytes of LSA headers, not a multiple of {}", what,
                                            r.Remaining(), kLSAHeaderLength));
  }
  out.reserve(r.Remaining() / kLSAHeaderLength);
  while (!r.Empty()) {
    // The check above leaves the bytes of a whole header for each round, so the status of
    // Unmarshal is not examined.
    LSAHeader h;
    (void)h.Unmarshal(r.Rest());
    r.Skip(kLSAHeaderLength);
    out.push_back(h);
  }
  return Ok();
}

// Checks the room, then writes the common header. The checksum is filled in by
// FinishPacket once the body is written.
Result<Writer> StartPacket(std::span<uint8_t> buf, uint8_t type, size_t length, uint32_t router_id,
                           uint32_t area_id, const Authenticator& auth) {
  // The length field has 16 bits; without this test 65540 would go out as 4.
  if (length > 0xFFFF) {
    return Fail(Code::kInvalid, fmt::format("{} too long: {} bytes", TypeName(type), length));
  }
  if (buf.size() < length) {
    return Fail(Code::kInvalid,
                fmt::format("buffer too small for {}: need {}, have {}", TypeName(type), length, buf.size()));
  }
  // The writer covers exactly `length` bytes, so each Marshal must write a body that matches the
  // length it computed.
  Writer w(buf.first(length));
  w.U8(kVersion);
  w.U8(type);
  w.U16(static_cast<uint16_t>(length));
  w.U32(router_id);
  w.U32(area_id);
  // Checksum and authentication bytes start as zero whatever `buf` held before; in the
  // cryptographic case the checksum stays that way.
  w.U16(0);
  w.U16(auth.AuType());
  w.Zeros(8);
  return w;
}

// Needs the header already in `buf`, since PacketChecksum takes the length from offset 2. The
// returned length becomes the result of Marshal.
size_t FinishPacket(std::span<uint8_t> buf, size_t length, const Authenticator& auth) {
  // With cryptographic authentication the checksum is not computed.
  if (auth.AuType() != kAuTypeCryptographic) Store16(buf.data() + 12, PacketChecksum(buf.first(length)));
  return length;
}

// Writes 2+1+1+4+4+4+2+2 = 20 bytes, which must agree with kLSAHeaderLength because callers size
// their packets with it. The length field lands at offset 18, where the LS Update code reads it.
void WriteLSAHeader(Writer& w, const LSAHeader& h) {
  w.U16(h.LSAge);
  w.U8(h.Options);
  w.U8(h.LSType);
  w.U32(h.LSID);
  w.U32(h.AdvRouter);
  w.U32(h.SeqNumber);
  w.U16(h.Checksum);
  w.U16(h.Length);
}

}  // namespace

// Only the size is checked; type and packet length are stored as found and judged later by
// OpenPacket.
Status Header::Unmarshal(std::span<const uint8_t> data) {
  if (data.size() < kHeaderLength) {
    return Fail(Code::kInvalid,
                fmt::format("buffer too small for OSPF header: need {}, have {}", kHeaderLength, data.size()));
  }
  const uint8_t* p = data.data();
  Version = p[0];
  Type = p[1];
  PacketLength = Load16(p + 2);
  RouterID = Load32(p + 4);
  AreaID = Load32(p + 8);
  Checksum = Load16(p + 12);
  AuType = Load16(p + 14);
  for (size_t i = 0; i < 8; ++i) Authentication[i] = p[16 + i];
  return Ok();
}

// Adds the packet up as 16-bit words, folds the carries back into the low half and returns the
// complement. A total of 0x1FFFE folds to 0xFFFF, giving 0. The length is at most 65535 bytes, so
// the 32-bit sum cannot overflow before the folding.
uint16_t PacketChecksum(std::span<const uint8_t> packet) {
  size_t len = packet.size() >= kHeaderLength ? Load16(packet.data() + 2) : 0;
  // A length field larger than the bytes given is cut down, which keeps the loop inside `packet`.
  if (len > packet.size()) len = packet.size();
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    // Offset 12 is the checksum itself; leaving it out gives the same result before and after it
    // is stored.
    if (i == 12 || (i >= 16 && i < 24)) continue;
    sum += Load16(packet.data() + i);
  }
  // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (len % 2 == 1) sum += static_cast<uint32_t>(packet[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Result<HelloPacket> ParseHello(std::span<const uint8_t> packet) {
  Reader r;
  auto h = OpenPacket(packet, kTypeHello, r);
  if (!h) return Fail(h.error());
  // The fixed fields take 4+2+1+1+4+4+4 = 20 bytes, so after this check they are read without
  // testing each result.
  if (!r.Has(20)) {
    return Fail(Code::kInvalid, fmt::format("Hello body too short: need 20, have {}", r.Remaining()));
  }
  HelloPacket p;
  p.Hdr = *h;
  p.NetworkMask = *r.U32();
  p.HelloInterval = *r.U16();
  p.Options = *r.U8();
  p.RouterPriority = *r.U8();
  p.RouterDeadInterval = *r.U32();
  p.DesignatedRouter = *r.U32();
  p.BackupDesignatedRouter = *r.U32();
  // The rest is one 4-byte ID per neighbor, possibly none. A partial ID would make the last read
  // in the loop below fail.
  if (r.Remaining() % 4 != 0) {
    return Fail(Code::kInvalid,
                fmt::format("Hello neighbor list of {} bytes is not a multiple of 4", r.Remaining()));
  }
  p.Neighbors.reserve(r.Remaining() / 4);
  while (!r.Empty()) p.Neighbors.push_back(*r.U32());
  return p;
}

Result<size_t> HelloPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                    const Authenticator& auth) const {
  size_t length = kHeaderLength + 20 + 4 * Neighbors.size();
  auto w = StartPacket(buf, kTypeHello, length, router_id, area_id, auth);
  if (!w) return Fail(w.error());
  w->U32(NetworkMask);
  w->U16(HelloInterval);
  w->U8(Options);
  w->U8(RouterPriority);
  w->U32(RouterDeadInterval);
  w->U32(DesignatedRouter);
  w->U32(BackupDesignatedRouter);
  for (uint32_t n : Neighbors) w->U32(n);
  return FinishPacket(buf, length, auth);
}

Result<DBDPacket> ParseDBD(std::span<const uint8_t> packet) {
  Reader r;
  auto h = OpenPacket(packet, kTypeDBD, r);
  if (!h) return Fail(h.error());
  if (!r.Has(8)) return Fail(Code::kInvalid, fmt::format("DBD body too short: need 8, have {}", r.Remaining()));
  DBDPacket p;
  p.Hdr = *h;
  p.InterfaceMTU = *r.U16();
  p.Options = *r.U8();
  p.Flags = *r.U8();
  p.DDSequence = *r.U32();
  if (auto st = ReadLSAHeaders(r, "DBD", p.LSAHeaders); !st) return Fail(st.error());
  return p;
}

Result<size_t> DBDPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                  const Authenticator& auth) const {
  // Two LSA headers give 24 + 8 + 40 = 72 bytes.
  size_t length = kHeaderLength + 8 + kLSAHeaderLength * LSAHeaders.size();
  auto w = StartPacket(buf, kTypeDBD, length, router_id, area_id, auth);
  if (!w) return Fail(w.error());
  w->U16(InterfaceMTU);
  w->U8(Options);
  w->U8(Flags);
  w->U32(DDSequence);
  for (const LSAHeader& lh : LSAHeaders) WriteLSAHeader(*w, lh);
  return FinishPacket(buf, length, auth);
}

Result<LSRequestPacket> ParseLSRequest(std::span<const uint8_t> packet) {
  Reader r;
  auto h = OpenPacket(packet, kTypeLSRequest, r);
  if (!h) return Fail(h.error());
  // An entry is three 32-bit words. A body without entries passes.
  if (r.Remaining() % 12 != 0) {
    return Fail(Code::kInvalid, fmt::format("LSR body of {} bytes is not a multiple of 12", r.Remaining()));
  }
  LSRequestPacket p;
  p.Hdr = *h;
  p.Requests.reserve(r.Remaining() / 12);
  for (size_t i = 0; !r.Empty(); ++i) {
    uint32_t type = *r.U32();
    // The type has 32 bits on the wire but 8 in LSAKey; a bare cast would turn 0x101 into type 1.
    if (type > 0xFF) return Fail(Code::kInvalid, fmt::format("LSR entry {} has LS type {}", i, type));
    LSAKey k;
    k.LSType = static_cast<uint8_t>(type);
    k.LSID = *r.U32();
    k.AdvRouter = *r.U32();
    p.Requests.push_back(k);
  }
  return p;
}

Result<size_t> LSRequestPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                        const Authenticator& auth) const {
  size_t length = kHeaderLength + 12 * Requests.size();
  auto w = StartPacket(buf, kTypeLSRequest, length, router_id, area_id, auth);
  if (!w) return Fail(w.error());
  for (const LSAKey& k : Requests) {
    w->U32(k.LSType);
    w->U32(k.LSID);
    w->U32(k.AdvRouter);
  }
  return FinishPacket(buf, length, auth);
}

Result<LSUpdatePacket> ParseLSUpdate(std::span<const uint8_t> packet) {
  Reader r;
  auto h = OpenPacket(packet, kTypeLSUpdate, r);
  if (!h) return Fail(h.error());
  auto count = r.U32();
  if (!count) return Fail(Code::kInvalid, fmt::format("LSU body too short: need 4, have {}", r.Remaining()));
  // Bounds the count before reserve uses it, and divides the room so that no product can overflow.
  // With 452 bytes at most 22 LSAs fit, so a claim of 1000 fails here, while 10 passes and is
  // settled in the loop.
  if (*count > r.Remaining() / kLSAHeaderLength) {
    return Fail(Code::kInvalid, fmt::format("LSU claims {} LSAs but holds only {} bytes", *count, r.Remaining()));
  }
  LSUpdatePacket p;
  p.Hdr = *h;
  p.LSAs.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    if (!r.Has(kLSAHeaderLength)) {
      return Fail(Code::kInvalid, fmt::format("LSA {} of LSU truncated: need {}, have {}", i, kLSAHeaderLength,
                                              r.Remaining()));
    }
    // The LSA's own length field decides where the next LSA starts.
    size_t len = Load16(r.Rest().data() + 18);
    if (len < kLSAHeaderLength) {
      return Fail(Code::kInvalid, fmt::format("LSA {} of LSU has length {} below the LSA header", i, len));
    }
    auto bytes = r.Bytes(len);
    if (!bytes) {
      return Fail(Code::kInvalid,
                  fmt::format("LSA {} of LSU runs past the packet: need {}, have {}", i, len, r.Remaining()));
    }
    // The bytes are copied, so the result does not depend on the caller's buffer.
    p.LSAs.emplace_back(bytes->begin(), bytes->end());
  }
  return p;
}

Result<size_t> LSUpdatePacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                       const Authenticator& auth) const {
  size_t length = kHeaderLength + 4;
  for (size_t i = 0; i < LSAs.size(); ++i) {
    const auto& lsa = LSAs[i];
    // The size test comes first so that offset 18 exists. The two lengths must agree because
    // ParseLSUpdate finds the next LSA by this field. All LSAs are checked before anything is
    // written to `buf`.
    if (lsa.size() < kLSAHeaderLength || Load16(lsa.data() + 18) != lsa.size()) {
      return Fail(Code::kInvalid, fmt::format("LSA {} of LSU: {} bytes do not match its length field", i,
                                              lsa.size()));
    }
    length += lsa.size();
  }
  auto w = StartPacket(buf, kTypeLSUpdate, length, router_id, area_id, auth);
  if (!w) return Fail(w.error());
  // The packet is at most 65535 bytes here and an LSA at least 20, so the count fits 32 bits.
  w->U32(static_cast<uint32_t>(LSAs.size()));
  for (const auto& lsa : LSAs) w->Bytes(lsa);
  return FinishPacket(buf, length, auth);
}

// The body is nothing but LSA headers, so ReadLSAHeaders makes all the size checks.
Result<LSAckPacket> ParseLSAck(std::span<const uint8_t> packet) {
  Reader r;
  auto h = OpenPacket(packet, kTypeLSAck, r);
  if (!h) return Fail(h.error());
  LSAckPacket p;
  p.Hdr = *h;
  if (auto st = ReadLSAHeaders(r, "LSAck", p.LSAHeaders); !st) return Fail(st.error());
  return p;
}

Result<size_t> LSAckPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                    const Authenticator& auth) const {
  size_t length = kHeaderLength + kLSAHeaderLength * LSAHeaders.size();
  auto w = StartPacket(buf, kTypeLSAck, length, router_id, area_id, auth);
  if (!w) return Fail(w.error());
  for (const LSAHeader& lh : LSAHeaders) WriteLSAHeader(*w, lh);
  return FinishPacket(buf, length, auth);
}

}  // namespace lantix::ospf::v2
