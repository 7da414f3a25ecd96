/*
 * Converts the five OSPFv3 packet types between wire bytes and structs. Each Parse function has
 * Open check the common header and hand back a reader limited to the declared length, then checks
 * the body's size before it dereferences reads. Each Marshal works out the full length, has
 * CheckRoom accept it, writes the body behind the space left for the header, and calls Finish
 * last, because the checksum covers everything written. Failures come back as kInvalid errors with
 * a message.
 */
#include "internal/ospf/v3/packet.h"

#include <fmt/format.h>

#include <string_view>

#include "internal/ospf/bytes.h"

namespace lantix::ospf::v3 {
namespace {

using ::lantix::ospf::Load16;
using ::lantix::ospf::Load32;
using ::lantix::ospf::Reader;
using ::lantix::ospf::Store16;
using ::lantix::ospf::Store24;
using ::lantix::ospf::Store32;
using ::lantix::ospf::Writer;

// The largest value the 16-bit length field can carry.
constexpr size_t kMaxPacketLength = 0xFFFF;
// The checksum takes bytes 12 and 13 of the common header.
constexpr size_t kChecksumOffset = 12;
constexpr size_t kRequestEntryLength = 12;

std::unexpected<Error> Invalid(std::string message) {
  return Fail(Code::kInvalid, std::move(message));
}

// The header of a packet of type `type` and a reader over its body.
struct Opened {
  Header header;
  Reader body;
};

// `name` is used only in error messages. Bytes past the declared length are cut off: a length of
// 36 in a 40-byte buffer leaves a 20-byte body, and the last 4 bytes are not looked at.
Result<Opened> Open(std::span<const uint8_t> packet, uint8_t type, std::string_view name) {
  Opened out;
  if (auto st = out.header.Unmarshal(packet); !st) return Fail(st.error());
  const Header& h = out.header;
  if (h.Version != kVersion) {
    return Invalid(fmt::format("not an OSPFv3 packet: version {}", h.Version));
  }
  if (h.Type != type) {
    return Invalid(fmt::format("not a v3 {} packet: type {}", name, h.Type));
  }
  // Must come before the subspan below, where a smaller length would make the unsigned subtraction
  // wrap to a huge count.
  if (h.PacketLength < kHeaderLength) {
    return Invalid(fmt::format("v3 {} packet length {} below the header length", name,
                               h.PacketLength));
  }
  if (h.PacketLength > packet.size()) {
    return Invalid(fmt::format("v3 {} packet length {} runs past the {} bytes given", name,
                               h.PacketLength, packet.size()));
  }
  out.body = Reader(packet.subspan(kHeaderLength, h.PacketLength - kHeaderLength));
  return out;
}

void WriteLSAHeader(uint8_t* p, const LSAHeader& h) {
  Store16(p, h.LSAge);
  Store16(p + 2, h.LSType);
  Store32(p + 4, h.LSID);
  Store32(p + 8, h.AdvRouter);
  Store32(p + 12, h.SeqNumber);
  Store16(p + 16, h.Checksum);
  Store16(p + 18, h.Length);
}

// The result of Unmarshal is dropped because both callers pass exactly kLSAHeaderLength bytes,
// taken from a body whose size was checked to be a multiple of it.
LSAHeader ReadLSAHeader(std::span<const uint8_t> b) {
  LSAHeader h;
  (void)h.Unmarshal(b);
  return h;
}

// Room for a packet of `length` bytes, or the error naming the packet.
Status CheckRoom(std::span<uint8_t> buf, size_t length, std::string_view name) {
  // Finish casts the length to 16 bits, so a larger packet would go out with a truncated length
  // field.
  if (length > kMaxPacketLength) {
    return Invalid(fmt::format("v3 {} too large: {} bytes", name, length));
  }
  if (buf.size() < length) {
    return Invalid(
        fmt::format("buffer too small for {}: need {}, have {}", name, length, buf.size()));
  }
  return Ok();
}

// Writes the common header in front of a body already in place and the checksum.
size_t Finish(std::span<uint8_t> buf, uint8_t type, size_t length, uint32_t router_id,
              uint32_t area_id, uint8_t instance_id, const IPv6Address& src,
              const IPv6Address& dst) {
  uint8_t* p = buf.data();
  p[0] = kVersion;
  p[1] = type;
  Store16(p + 2, static_cast<uint16_t>(length));
  Store32(p + 4, router_id);
  Store32(p + 8, area_id);
  Store16(p + 12, 0);
  p[14] = instance_id;
  p[15] = 0;
  // Comes last because the sum covers the header fields and the body. Taking the first `length`
  // bytes keeps unused space at the end of the buffer out of it.
  Store16(p + kChecksumOffset, PacketChecksum(buf.first(length), src, dst));
  return length;
}

// Sums big-endian 16-bit words into a 64-bit accumulator (folded by the caller).
uint64_t SumWords(std::span<const uint8_t> data, uint64_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Load16(data.data() + i);
  // An odd last byte counts as the high half of a word padded with zero: 12 34 56 gives 0x1234 +
  // 0x5600 = 0x6834. Only the last span summed may be odd, or the words after it would be
  // misaligned.
  if (i < data.size()) sum += static_cast<uint64_t>(data[i]) << 8;
  return sum;
}

}  // namespace

Status Header::Unmarshal(std::span<const uint8_t> data, size_t offset) {
  // The offset is compared first, since subtracting a larger offset from the size would wrap and
  // pass the length test.
  if (offset > data.size() || data.size() - offset < kHeaderLength) {
    size_t have = offset > data.size() ? 0 : data.size() - offset;
    return Invalid(
        fmt::format("buffer too small for OSPFv3 header: need {}, have {}", kHeaderLength, have));
  }
  // Byte 15 is not read. Version, type and length are stored unchecked here; Open judges them.
  const uint8_t* p = data.data() + offset;
  Version = p[0];
  Type = p[1];
  PacketLength = Load16(p + 2);
  RouterID = Load32(p + 4);
  AreaID = Load32(p + 8);
  Checksum = Load16(p + 12);
  InstanceID = p[14];
  return Ok();
}

// Computes the Internet checksum over the IPv6 pseudo-header and the packet. It needs both
// addresses, which the Parse functions do not take, so they store the received checksum without
// comparing it.
uint16_t PacketChecksum(std::span<const uint8_t> packet, const IPv6Address& src,
                        const IPv6Address& dst) {
  uint64_t sum = 0;
  sum = SumWords(src, sum);
  sum = SumWords(dst, sum);
  uint32_t length = static_cast<uint32_t>(packet.size());
  // The pseudo-header holds the length as 32 bits, added here as two 16-bit words.
  sum += length >> 16;
  sum += length & 0xFFFF;
  sum += kIPProtocolOSPF;
  // Leaves out the checksum field, so the result is the same whether the field is still zero or
  // already filled in. The first part is 12 bytes, an even count, which keeps the second part
  // aligned to words.
  if (packet.size() >= kChecksumOffset + 2) {
    sum = SumWords(packet.first(kChecksumOffset), sum);
    sum = SumWords(packet.subspan(kChecksumOffset + 2), sum);
  } else {
    sum = SumWords(packet, sum);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding may need more than one round: 0x2FFFE becomes 0x10000, then 0x0001, whose complement
  // is 0xFFFE.
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// ---- Hello ----

Result<Parsed<HelloPacket>> ParseHello(std::span<const uint8_t> packet) {
  auto opened = Open(packet, kPacketHello, "Hello");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  // The fixed part is 4+1+3+2+2+4+4 = 20 bytes. This check is what permits the unguarded
  // dereferences below, and it keeps the subtraction of 20 from wrapping.
  if (!r.Has(20)) return Invalid(fmt::format("v3 Hello too short: {} body bytes", r.Remaining()));
  if ((r.Remaining() - 20) % 4 != 0) {
    return Invalid(fmt::format("v3 Hello neighbor list of {} bytes is not a multiple of 4",
                               r.Remaining() - 20));
  }
  Parsed<HelloPacket> out{opened->header, {}};
  HelloPacket& h = out.body;
  // The reads consume the body in wire order, so these lines cannot be rearranged.
  h.InterfaceID = *r.U32();
  h.RouterPriority = *r.U8();
  h.Options = *r.U24();
  h.HelloInterval = *r.U16();
  h.RouterDeadInterval = *r.U16();
  h.DesignatedRouter = *r.U32();
  h.BackupDesignatedRouter = *r.U32();
  // What remains is a multiple of 4, so the loop below ends exactly at the end of the body; 28
  // body bytes give two neighbours.
  h.Neighbors.reserve(r.Remaining() / 4);
  while (!r.Empty()) h.Neighbors.push_back(*r.U32());
  return out;
}

Result<size_t> HelloPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                    uint8_t instance_id, const IPv6Address& src,
                                    const IPv6Address& dst) const {
  size_t length = kHeaderLength + 20 + 4 * Neighbors.size();
  if (auto st = CheckRoom(buf, length, "Hello"); !st) return Fail(st.error());
  uint8_t* p = buf.data() + kHeaderLength;
  Store32(p, InterfaceID);
  p[4] = RouterPriority;
  // Options share a 32-bit word with the priority byte, so they start at offset 5 and keep only
  // their low 24 bits.
  Store24(p + 5, Options & 0xFFFFFF);
  Store16(p + 8, HelloInterval);
  Store16(p + 10, RouterDeadInterval);
  Store32(p + 12, DesignatedRouter);
  Store32(p + 16, BackupDesignatedRouter);
  p += 20;
  for (uint32_t n : Neighbors) {
    Store32(p, n);
    p += 4;
  }
  return Finish(buf, kPacketHello, length, router_id, area_id, instance_id, src, dst);
}

// ---- Database Description ----

Result<Parsed<DBDPacket>> ParseDBD(std::span<const uint8_t> packet) {
  auto opened = Open(packet, kPacketDBD, "DBD");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  // One unused byte, 3 of options, 2 of MTU, another unused byte, 1 of flags and 4 of sequence
  // make 12; LSA headers fill the rest, and there may be none.
  if (!r.Has(12)) return Invalid(fmt::format("v3 DBD too short: {} body bytes", r.Remaining()));
  if ((r.Remaining() - 12) % kLSAHeaderLength != 0) {
    return Invalid(fmt::format("v3 DBD LSA headers of {} bytes are not a multiple of 20",
                               r.Remaining() - 12));
  }
  Parsed<DBDPacket> out{opened->header, {}};
  DBDPacket& d = out.body;
  (void)r.U8();
  d.Options = *r.U24();
  d.InterfaceMTU = *r.U16();
  (void)r.U8();
  d.Flags = *r.U8();
  d.DDSeqNumber = *r.U32();
  // Sized from the bytes present, since a DBD carries no header count.
  d.LSAHeaders.reserve(r.Remaining() / kLSAHeaderLength);
  while (!r.Empty()) d.LSAHeaders.push_back(ReadLSAHeader(*r.Bytes(kLSAHeaderLength)));
  return out;
}

Result<size_t> DBDPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                  uint8_t instance_id, const IPv6Address& src,
                                  const IPv6Address& dst) const {
  size_t length = kHeaderLength + 12 + kLSAHeaderLength * LSAHeaders.size();
  // With a 16-byte common header, 3275 LSA headers give 65528 bytes and fit; one more gives 65548
  // and is refused.
  if (auto st = CheckRoom(buf, length, "DBD"); !st) return Fail(st.error());
  uint8_t* p = buf.data() + kHeaderLength;
  // Unused bytes are written as zero explicitly, since the caller's buffer may hold old data that
  // would otherwise be sent.
  p[0] = 0;
  Store24(p + 1, Options & 0xFFFFFF);
  Store16(p + 4, InterfaceMTU);
  p[6] = 0;
  p[7] = Flags;
  Store32(p + 8, DDSeqNumber);
  p += 12;
  for (const LSAHeader& h : LSAHeaders) {
    WriteLSAHeader(p, h);
    p += kLSAHeaderLength;
  }
  return Finish(buf, kPacketDBD, length, router_id, area_id, instance_id, src, dst);
}

// ---- Link State Request ----

Result<Parsed<LSRequestPacket>> ParseLSRequest(std::span<const uint8_t> packet) {
  auto opened = Open(packet, kPacketLSRequest, "LSR");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  // An empty body passes and yields an empty request list; there is no fixed part to require.
  if (r.Remaining() % kRequestEntryLength != 0) {
    return Invalid(
        fmt::format("v3 LSR body of {} bytes is not a multiple of 12", r.Remaining()));
  }
  Parsed<LSRequestPacket> out{opened->header, {}};
  out.body.Requests.reserve(r.Remaining() / kRequestEntryLength);
  while (!r.Empty()) {
    (void)r.U16();
    // The two bytes skipped above pad the 16-bit type to a full word, matching the zero that
    // Marshal stores there.
    LSAKey k;
    k.LSType = *r.U16();
    k.LSID = *r.U32();
    k.AdvRouter = *r.U32();
    out.body.Requests.push_back(k);
  }
  return out;
}

Result<size_t> LSRequestPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id,
                                        uint32_t area_id, uint8_t instance_id,
                                        const IPv6Address& src, const IPv6Address& dst) const {
  size_t length = kHeaderLength + kRequestEntryLength * Requests.size();
  if (auto st = CheckRoom(buf, length, "LSR"); !st) return Fail(st.error());
  uint8_t* p = buf.data() + kHeaderLength;
  for (const LSAKey& k : Requests) {
    Store16(p, 0);
    Store16(p + 2, k.LSType);
    Store32(p + 4, k.LSID);
    Store32(p + 8, k.AdvRouter);
    p += kRequestEntryLength;
  }
  return Finish(buf, kPacketLSRequest, length, router_id, area_id, instance_id, src, dst);
}

// ---- Link State Update ----

Result<Parsed<LSUpdatePacket>> ParseLSUpdate(std::span<const uint8_t> packet) {
  auto opened = Open(packet, kPacketLSUpdate, "LSU");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  auto count = r.U32();
  if (!count) return Invalid(fmt::format("v3 LSU too short: {} body bytes", r.Remaining()));
  // Bounds the claimed count before it sizes the reserve below. An LSA takes at least 20 bytes, so
  // 100 remaining bytes allow at most 5. Dividing avoids the overflow that multiplying the count
  // could cause.
  if (*count > r.Remaining() / kLSAHeaderLength) {
    return Invalid(fmt::format("v3 LSU claims {} LSAs in {} bytes", *count, r.Remaining()));
  }
  Parsed<LSUpdatePacket> out{opened->header, {}};
  out.body.LSAs.reserve(*count);
  // The count ends the loop, so bytes left after the last counted LSA are ignored.
  for (uint32_t i = 0; i < *count; ++i) {
    std::span<const uint8_t> rest = r.Rest();
    // Still needed after the count check, since LSAs may be longer than their header: with 2
    // claimed in 60 bytes, a first one of 50 leaves only 10.
    if (rest.size() < kLSAHeaderLength) {
      return Invalid(fmt::format("v3 LSU LSA {}: header runs past the packet ({} bytes left)", i,
                                 rest.size()));
    }
    // The LSA's own length field, at the offset where WriteLSAHeader puts it. It includes the
    // 20-byte header.
    size_t length = Load16(rest.data() + 18);
    if (length < kLSAHeaderLength) {
      return Invalid(fmt::format("v3 LSU LSA {}: invalid length {}", i, length));
    }
    if (length > rest.size()) {
      return Invalid(fmt::format("v3 LSU LSA {}: length {} runs past the packet ({} bytes left)",
                                 i, length, rest.size()));
    }
    out.body.LSAs.push_back(*r.Bytes(length));
  }
  return out;
}

Result<size_t> LSUpdatePacket::Marshal(std::span<uint8_t> buf, uint32_t router_id,
                                       uint32_t area_id, uint8_t instance_id,
                                       const IPv6Address& src, const IPv6Address& dst) const {
  size_t length = kHeaderLength + 4;
  for (size_t i = 0; i < LSAs.size(); ++i) {
    std::span<const uint8_t> lsa = LSAs[i];
    // The size test must come first, because reading the length field needs 20 bytes. Requiring it
    // to equal the span's size lets a receiver find where the next LSA starts.
    if (lsa.size() < kLSAHeaderLength || Load16(lsa.data() + 18) != lsa.size()) {
      return Invalid(fmt::format("LSU LSA {}: {} bytes do not hold one whole LSA", i, lsa.size()));
    }
    length += lsa.size();
    // Later LSAs go unchecked after this, which does no harm as the whole packet is refused.
    if (length > kMaxPacketLength) break;  // CheckRoom reports it
  }
  if (auto st = CheckRoom(buf, length, "LSU"); !st) return Fail(st.error());
  // The writer covers exactly the body: the 4-byte count and the LSAs whose sizes were added up
  // above.
  Writer w(buf.subspan(kHeaderLength, length - kHeaderLength));
  w.U32(static_cast<uint32_t>(LSAs.size()));
  for (std::span<const uint8_t> lsa : LSAs) w.Bytes(lsa);
  return Finish(buf, kPacketLSUpdate, length, router_id, area_id, instance_id, src, dst);
}

// ---- Link State Acknowledgment ----

Result<Parsed<LSAckPacket>> ParseLSAck(std::span<const uint8_t> packet) {
  auto opened = Open(packet, kPacketLSAck, "LSAck");
  if (!opened) return Fail(opened.error());
  Reader& r = opened->body;
  // An empty body is accepted here too and gives an acknowledgment without headers.
  if (r.Remaining() % kLSAHeaderLength != 0) {
    return Invalid(
        fmt::format("v3 LSAck body of {} bytes is not a multiple of 20", r.Remaining()));
  }
  Parsed<LSAckPacket> out{opened->header, {}};
  out.body.Headers.reserve(r.Remaining() / kLSAHeaderLength);
  while (!r.Empty()) out.body.Headers.push_back(ReadLSAHeader(*r.Bytes(kLSAHeaderLength)));
  return out;
}

Result<size_t> LSAckPacket::Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                                    uint8_t instance_id, const IPv6Address& src,
                                    const IPv6Address& dst) const {
  size_t length = kHeaderLength + kLSAHeaderLength * Headers.size();
  if (auto st = CheckRoom(buf, length, "LSAck"); !st) return Fail(st.error());
  uint8_t* p = buf.data() + kHeaderLength;
  // Headers are packed back to back with no count; the receiver works out their number from the
  // packet length.
  for (const LSAHeader& h : Headers) {
    WriteLSAHeader(p, h);
    p += kLSAHeaderLength;
  }
  return Finish(buf, kPacketLSAck, length, router_id, area_id, instance_id, src, dst);
}

}  // namespace lantix::ospf::v3
