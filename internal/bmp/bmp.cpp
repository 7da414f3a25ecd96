/*
 * Cuts a byte stream into BMP messages and decodes their bodies into structs. ReadMessage hands
 * out a view of one whole message, 6-byte header included, that points into the reader's own
 * buffer and holds only until the next call. The body parsers expect the bytes after that header,
 * and those that take a PerPeerHeader expect them after the per-peer header too, which
 * ParsePerPeerHeader decodes first. Lengths are checked before the bytes they cover are read, and
 * malformed input comes back as an error. A Peer Up keeps both OPEN messages, from which its
 * methods work out the session's add-path families and the peer's AS number.
 */
#include "internal/bmp/bmp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/ipaddr.h"

namespace lantix::bmp {

namespace {
// The bounds-checked byte reader (the framer of this package is also called Reader).
using ByteReader = ::lantix::Reader;
// Invalid gives the bare error for callers that still wrap it in context; Bad gives a failure
// ready to return.
Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }
std::unexpected<Error> Bad(std::string msg) { return Fail(Invalid(std::move(msg))); }
}  // namespace

// A stream that stops between two messages has ended normally; one that stops inside a message
// gives UnexpectedEnd instead. Reader::fill chooses between them.
Error EndOfStream() { return Error(Code::kNotFound, "end of stream"); }
Error UnexpectedEnd() { return Error(Code::kUnavailable, "unexpected end of stream"); }

// A nonzero chunk_ caps each read, so data arrives in pieces as from a socket. Once the data is
// used up this returns 0, which fill takes as the end of the stream.
Result<size_t> MemoryStream::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_) n = std::min(n, chunk_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Makes at least n unread bytes available at pos_, or fails. `had` is the unread count at which an
// end of stream counts as clean: 0 for a header, so that ending after 3 of its 6 bytes is still an
// unexpected end.
Status Reader::fill(size_t n, size_t had) {
  if (end_ - pos_ >= n) return Ok();
  // Bytes move only when n would not fit behind pos_. With a 100-byte buffer, pos_ 90 and end_ 95,
  // asking for 20 moves the 5 unread bytes to the front; asking for 200 copies them into a new
  // buffer of 200. Either way, spans given out earlier no longer show their message.
  if (pos_ + n > buf.size()) {
    // Move the unread bytes to the front; a message larger than the buffer grows it.
    const size_t have = end_ - pos_;
    if (n > buf.size()) {
      std::vector<uint8_t> fresh(n);
      std::memcpy(fresh.data(), buf.data() + pos_, have);
      buf.swap(fresh);
    } else if (have > 0) {
      std::memmove(buf.data(), buf.data() + pos_, have);
    }
    pos_ = 0;
    end_ = have;
  }
  while (end_ - pos_ < n) {
    // Here pos_ + n fits the buffer and fewer than n bytes are unread, so end_ lies below the
    // buffer's size and the span is never empty. A read of 0 therefore means the end of the
    // stream, not a lack of room.
    auto r = r_.Read(std::span<uint8_t>(buf.data() + end_, buf.size() - end_));
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(end_ - pos_ == had ? EndOfStream() : UnexpectedEnd());
    end_ += *r;
  }
  return Ok();
}

Result<Message> Reader::ReadMessage() {
  if (auto st = fill(6, 0); !st) return Fail(st.error());
  // This pointer may go stale in the second fill, which can move or replace the buffer, so the
  // fields are copied out before it.
  const uint8_t* hdr = buf.data() + pos_;
  const uint8_t version = hdr[0];
  const uint32_t length = Load32(hdr + 1);
  const uint8_t type = hdr[5];
  if (version != 3) return Bad(fmt::format("BMP unsupported version: {}, expected {}", version, 3));
  // The length counts the header itself, so 6 is a message with no body. Both limits are checked
  // before the second fill, which would otherwise grow the buffer to whatever size the header
  // claims.
  if (length < 6) return Bad(fmt::format("BMP message length {} below minimum {}", length, 6));
  if (length > maxMsg) return Bad(fmt::format("BMP message length {} exceeds maximum {}", length, maxMsg));
  if (type > 6) return Bad(fmt::format("BMP unknown message type: {}", type));
  // The body is due once the header is read: a stream that ends here ends inside a
  // message, never at a message boundary.
  if (auto st = fill(length, SIZE_MAX); !st) {
    // A cut-off message is passed on as it is, while other read errors gain the context text.
    if (IsUnexpectedEnd(st.error())) return Fail(st.error());
    return FailWrap(st.error(), "BMP reading message body");
  }
  Message m{version, length, type, std::span<const uint8_t>(buf.data() + pos_, length)};
  // Only a complete message moves pos_; every failure above leaves it at the header.
  pos_ += length;
  return m;
}

std::string IPAddress::String() const { return V6 ? FormatIPv6(Bytes.data()) : FormatIPv4(Bytes.data()); }

std::chrono::system_clock::time_point PerPeerHeader::Timestamp() const {
  // The microseconds are added, not limited to one second: 10 s with 1500000 µs gives 11.5 s.
  return std::chrono::system_clock::time_point(std::chrono::seconds(TimestampSec) +
                                               std::chrono::microseconds(TimestampMicro));
}

namespace {
// A 16-byte address field: all 16 bytes for IPv6, else IPv4 from the last 4.
IPAddress AddressField(const uint8_t* p, bool v6) {
  IPAddress a;
  a.V6 = v6;
  if (v6) {
    std::memcpy(a.Bytes.data(), p, 16);
  } else {
    // The IPv4 bytes move from the end of the field to the front of Bytes, where String() reads
    // them.
    std::memcpy(a.Bytes.data(), p + 12, 4);
  }
  return a;
}
}  // namespace

Result<PerPeerHeader> ParsePerPeerHeader(std::span<const uint8_t> b) {
  if (b.size() < kPerPeerHeaderLen) {
    return Bad(fmt::format("BMP per-peer header too short: {} bytes, need {}", b.size(), kPerPeerHeaderLen));
  }
  PerPeerHeader h;
  h.PeerType = b[0];
  h.PeerFlags = b[1];
  std::memcpy(h.PeerDistinguisher.data(), b.data() + 2, 8);
  // IsIPv6() is asked of h itself, so the type and flags must be stored before this line.
  h.PeerAddress = AddressField(b.data() + 10, h.IsIPv6());
  h.PeerAS = Load32(b.data() + 26);
  std::memcpy(h.PeerBGPID.data(), b.data() + 30, 4);
  h.TimestampSec = Load32(b.data() + 34);
  h.TimestampMicro = Load32(b.data() + 38);
  return h;
}

Result<StatsReport> ParseStatsReport(std::span<const uint8_t> b, const PerPeerHeader& hdr) {
  if (b.size() < 4) return Bad(fmt::format("BMP Stats Report too short: {} bytes, need at least 4", b.size()));
  StatsReport rep;
  rep.Header = hdr;
  ByteReader r(b);
  const uint32_t count = *r.U32();
  // The count comes from the sender, but each round needs 4 more bytes, so an inflated count fails
  // at the end of the data. Bytes after the last counted stat are ignored.
  for (uint32_t i = 1; i <= count; ++i) {
    const size_t o = r.Offset();
    if (!r.Has(4)) return Bad(fmt::format("BMP Stats Report stat {}/{} header truncated at offset {}", i, count, o));
    const uint16_t type = *r.U16();
    const size_t len = *r.U16();
    auto value = r.Bytes(len);
    if (!value) {
      return Bad(fmt::format("BMP Stats Report stat {}/{} (type {}) data truncated at offset {}: need {} bytes, have {}",
                             i, count, type, o + 4, len, r.Remaining()));
    }
    const uint8_t* v = value->data();
    // The length alone decides the layout: 4 or 8 bytes are a plain counter, while 7 = 2 + 1 + 4
    // and 11 = 2 + 1 + 8 put an AFI and a SAFI before it. Other lengths are skipped, their bytes
    // already consumed. A repeated key keeps the last value.
    switch (len) {
      case 4: rep.Counters[type] = Load32(v); break;
      case 8: rep.Counters[type] = static_cast<uint64_t>(Load32(v)) << 32 | Load32(v + 4); break;
      case 7:
        if (!rep.PerAFISAFI) rep.PerAFISAFI.emplace();
        (*rep.PerAFISAFI)[AFISAFIKey{type, Load16(v), v[2]}] = Load32(v + 3);
        break;
      case 11:
        if (!rep.PerAFISAFI) rep.PerAFISAFI.emplace();
        (*rep.PerAFISAFI)[AFISAFIKey{type, Load16(v), v[2]}] =
            static_cast<uint64_t>(Load32(v + 3)) << 32 | Load32(v + 7);
        break;
      default: break;
    }
  }
  return rep;
}

namespace {

// The TLV walk shared by Initiation and Termination.
template <typename F>
Status WalkInfoTLVs(std::span<const uint8_t> b, const char* what, F&& visit) {
  ByteReader r(b);
  while (!r.Empty()) {
    const size_t o = r.Offset();
    if (!r.Has(4)) {
      return Bad(fmt::format("BMP {} TLV header truncated at offset {}: have {} bytes, need 4", what, o, r.Remaining()));
    }
    const uint16_t type = *r.U16();
    const size_t len = *r.U16();
    auto value = r.Bytes(len);
    if (!value) {
      return Bad(fmt::format("BMP {} TLV type {} truncated at offset {}: need {} bytes, have {}", what, type, o + 4,
                             len, r.Remaining()));
    }
    // The visitor can end the walk by returning an error, which becomes the result of the whole
    // walk.
    if (auto st = visit(type, *value); !st) return st;
  }
  return Ok();
}

std::string Text(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }

}  // namespace

Result<InitiationMessage> ParseInitiation(std::span<const uint8_t> b) {
  InitiationMessage m;
  // Type 0 may repeat and each text is kept; for types 1 and 2 the last one wins, and other types
  // are ignored. The bytes 00 02 00 03 72 74 31 set SysName to "rt1". Text copies the value, so
  // the result outlives the input.
  auto st = WalkInfoTLVs(b, "Initiation", [&](uint16_t type, std::span<const uint8_t> v) -> Status {
    if (type == 0) m.Strings.push_back(Text(v));
    if (type == 1) m.SysDescr = Text(v);
    if (type == 2) m.SysName = Text(v);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return m;
}

Result<TerminationMessage> ParseTermination(std::span<const uint8_t> b) {
  TerminationMessage m;
  auto st = WalkInfoTLVs(b, "Termination", [&](uint16_t type, std::span<const uint8_t> v) -> Status {
    if (type == 0) m.Strings.push_back(Text(v));
    if (type == 1) {
      if (v.size() < 2) return Bad(fmt::format("BMP Termination reason TLV too short: {} bytes, need 2", v.size()));
      m.Reason = Load16(v.data());
      // Code 0 is a real reason, so this flag is what tells it from a message without a reason.
      m.ReasonSet = true;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return m;
}

std::string ReasonString(uint16_t code) {
  switch (code) {
    case 0: return "Administratively closed";
    case 1: return "Unspecified reason";
    case 2: return "Out of resources";
    case 3: return "Redundant connection";
    case 4: return "Permanently administratively closed";
    default: return fmt::format("Unknown reason ({})", code);
  }
}

namespace {

// Format texts for CheckBGPHeader, which passes each one two numbers: the size found, then the
// limit. They are formatted through fmt::runtime, so a placeholder that does not match shows up
// only when the error is produced.
struct BGPHeaderTexts {
  const char* too_short;
  const char* below_min;
  const char* exceeds;
};
constexpr BGPHeaderTexts kPlainHeader{"BGP header too short: {} bytes, need {}", "BGP message length {} below minimum {}",
                                      "BGP message length {} exceeds available data {}"};
constexpr BGPHeaderTexts kRMHeader{"BMP Route Monitoring BGP header too short: {} bytes, need {}",
                                   "BMP Route Monitoring BGP message length {} below minimum {}",
                                   "BMP Route Monitoring BGP message length {} exceeds available data {}"};

// Checks the 19-byte BGP header at the start of `b`; returns the BGP length and type.
Result<std::pair<size_t, uint8_t>> CheckBGPHeader(std::span<const uint8_t> b, const BGPHeaderTexts& t) {
  if (b.size() < 19) return Bad(fmt::format(fmt::runtime(t.too_short), b.size(), 19));
  const size_t len = Load16(b.data() + 16);
  // The length includes the 19 header bytes. Callers take subspan(19, length - 19), so a smaller
  // value would wrap around and one beyond the data would reach past its end.
  if (len < 19) return Bad(fmt::format(fmt::runtime(t.below_min), len, 19));
  if (len > b.size()) return Bad(fmt::format(fmt::runtime(t.exceeds), len, b.size()));
  return std::make_pair(len, b[18]);
}

// One OPEN at the start of `b`; returns it and its BGP length.
Result<std::pair<bgp::OpenMessage, size_t>> ReadOpen(std::span<const uint8_t> b) {
  auto h = CheckBGPHeader(b, kPlainHeader);
  if (!h) return Fail(h.error());
  if (h->second != 1) return Bad(fmt::format("expected BGP OPEN (type {}), got type {}", 1, h->second));
  auto open = bgp::ParseOpen(b.subspan(19, h->first - 19));
  if (!open) return Fail(open.error());
  // The length goes back with the message so that ParsePeerUp can find what follows it.
  return std::make_pair(std::move(*open), h->first);
}

}  // namespace

namespace {
// True when `b` is a whole list of information TLVs (type, length, value), nothing left over.
bool WholeTLVs(std::span<const uint8_t> b) {
  // A last TLV that claims too much carries p past the end, and 1 to 3 stray bytes leave it short;
  // both give false. Six bytes with length field 2 end at p = 6 and match; with length field 5, p
  // becomes 9 and does not. An empty list is whole.
  size_t p = 0;
  while (p + 4 <= b.size()) p += 4 + Load16(b.data() + p + 2);
  return p == b.size();
}
bool StartsWithMarker(std::span<const uint8_t> b) {
  return b.size() >= 16 && std::all_of(b.begin(), b.begin() + 16, [](uint8_t x) { return x == 0xff; });
}
}  // namespace

Result<PeerUpMessage> ParsePeerUp(std::span<const uint8_t> b, const PerPeerHeader& hdr) {
  // Some exporters (frr) send a Peer Up without the two OPEN messages: the local
  // address and ports, then nothing or information TLVs only.
  const bool no_opens = b.size() >= 20 && !StartsWithMarker(b.subspan(20)) && WholeTLVs(b.subspan(20));
  // 58 is the 20 fixed bytes plus two bare 19-byte BGP headers. The form without OPENs needs only
  // the 20, which no_opens has already checked.
  if (b.size() < 58 && !no_opens)
    return Bad(fmt::format("BMP Peer Up too short: {} bytes, need at least {}", b.size(), 58));
  PeerUpMessage m;
  m.Header = hdr;
  m.LocalAddress = AddressField(b.data(), hdr.IsIPv6());
  m.LocalPort = Load16(b.data() + 16);
  m.RemotePort = Load16(b.data() + 18);
  // SentOpen and ReceivedOpen stay unset here, so the methods that compare the two OPENs return
  // nullopt.
  if (no_opens) {
    ByteReader tlvs(b.subspan(20));
    while (tlvs.Has(4)) {
      const uint16_t type = *tlvs.U16();
      const size_t len = *tlvs.U16();
      auto value = tlvs.Bytes(len);
      if (!value) break;
      m.TLVs.push_back({type, Text(*value)});
      if (type == 3) m.VRFTableName = m.TLVs.back().Value;
    }
    return m;
  }
  auto sent = ReadOpen(b.subspan(20));
  if (!sent) return FailWrap(sent.error(), "BMP Peer Up sent OPEN");
  m.SentOpen = std::move(sent->first);
  // The OPENs lie back to back, sent first. With lengths 29 and 37 the received one starts at 49
  // and the TLVs at 86.
  size_t p = 20 + sent->second;
  auto recv = ReadOpen(b.subspan(p));
  if (!recv) return FailWrap(recv.error(), "BMP Peer Up received OPEN");
  m.ReceivedOpen = std::move(recv->first);
  p += recv->second;
  ByteReader tlvs(b.subspan(p));
  while (tlvs.Has(4)) {
    const uint16_t type = *tlvs.U16();
    const size_t len = *tlvs.U16();
    auto value = tlvs.Bytes(len);
    if (!value) break;  // a truncated information TLV ends the list silently
    m.TLVs.push_back({type, Text(*value)});
    if (type == 3) m.VRFTableName = m.TLVs.back().Value;
  }
  return m;
}

namespace {

// A family counts only if both OPENs list it with matching modes. If the peer's mode is 2 and the
// router's is 1, the family is in the rx set but not in the tx set; mode 3 on both sides puts it
// in both. The result is never an empty set: nullopt stands for none.
std::optional<bgp::AddPathSet> Negotiate(const PeerUpMessage& m, bool rx) {
  if (!m.SentOpen || !m.ReceivedOpen || m.SentOpen->AddPathCaps.empty() || m.ReceivedOpen->AddPathCaps.empty()) {
    return std::nullopt;
  }
  // Receive direction: the peer sends (2|3) and the monitored router receives (1|3).
  const uint8_t peer_bit = rx ? 2 : 1;
  const uint8_t own_bit = rx ? 1 : 2;
  bgp::AddPathSet peer, out;
  for (const auto& c : m.ReceivedOpen->AddPathCaps) {
    if (c.Mode & peer_bit) peer[bgp::FamilyKey(c.AFI, c.SAFI)] = true;
  }
  for (const auto& c : m.SentOpen->AddPathCaps) {
    const uint32_t key = bgp::FamilyKey(c.AFI, c.SAFI);
    if ((c.Mode & own_bit) && peer.contains(key)) out[key] = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<bgp::AddPathSet> PeerUpMessage::NegotiatedAddPathRx() const { return Negotiate(*this, true); }
std::optional<bgp::AddPathSet> PeerUpMessage::NegotiatedAddPathTx() const { return Negotiate(*this, false); }

std::optional<uint32_t> PeerUpMessage::FourByteASN() const {
  // Zero is taken as not announced. Both sides must have announced a number, and the one returned
  // is the peer's.
  if (!SentOpen || !ReceivedOpen || SentOpen->FourByteASN == 0) return std::nullopt;
  if (ReceivedOpen->FourByteASN == 0) return std::nullopt;
  return ReceivedOpen->FourByteASN;
}

Result<PeerDownMessage> ParsePeerDown(std::span<const uint8_t> b, const PerPeerHeader& hdr) {
  if (b.empty()) return Bad(fmt::format("BMP Peer Down too short: {} bytes, need at least 1", 0));
  PeerDownMessage m;
  m.Header = hdr;
  m.Reason = b[0];
  auto rest = b.subspan(1);
  // Reasons 1 and 3 carry a whole BGP NOTIFICATION and reason 2 a 2-byte FSM code. For other
  // reasons only the code is kept and any further bytes are ignored.
  if (m.Reason == 1 || m.Reason == 3) {
    const std::string phrase = fmt::format("BMP Peer Down reason {} NOTIFICATION", m.Reason);
    auto h = CheckBGPHeader(rest, kPlainHeader);
    if (!h) return FailWrap(h.error(), phrase);
    if (h->second != 3) {
      return FailWrap(Invalid(fmt::format("expected BGP NOTIFICATION (type {}), got type {}", 3, h->second)), phrase);
    }
    auto n = bgp::ParseNotification(rest.subspan(19, h->first - 19));
    if (!n) return FailWrap(n.error(), phrase);
    m.Notification = std::move(*n);
  } else if (m.Reason == 2) {
    if (rest.size() < 2) {
      return Bad(fmt::format("BMP Peer Down reason 2 FSM code truncated: {} bytes, need 2", rest.size()));
    }
    m.FSMCode = Load16(rest.data());
  }
  return m;
}

Result<RouteMonitoringMessage> ParseRouteMonitoring(std::span<const uint8_t> b, bool four_octet_as,
                                                    const bgp::AddPathSet* add_path, const PerPeerHeader& hdr) {
  auto h = CheckBGPHeader(b, kRMHeader);
  if (!h) return Fail(h.error());
  RouteMonitoringMessage m;
  m.Header = hdr;
  // A BGP message of another type is not an error: the result then carries the per-peer header
  // alone.
  if (h->second != 2) return m;
  // An UPDATE does not say how wide its AS numbers are or whether its prefixes carry path IDs, so
  // the caller must supply both to match the session.
  auto u = bgp::ParseUpdate(b.subspan(19, h->first - 19), four_octet_as, add_path);
  if (!u) return FailWrap(u.error(), "BMP Route Monitoring BGP UPDATE");
  m.Update = std::move(*u);
  return m;
}

}  // namespace lantix::bmp
