// BMP version 3 (RFC 7854, with the Adj-RIB-Out flag of RFC 8671 and the Loc-RIB
// peer type of RFC 9069): a framer that cuts a byte stream into whole messages, and
// one stateless reader per message type. Records hold copies of every byte field;
// only the message view returned by the framer is tied to its buffer.
//
// Stream conditions: a stream that ends cleanly between messages gives an error with
// code kNotFound ("end of stream", see IsEndOfStream); one that ends inside a header
// or body gives code kUnavailable ("unexpected end of stream"); framing faults are
// kInvalid.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/bgp/open.h"
#include "internal/bgp/update.h"

namespace lantix::bmp {

enum MessageType : uint8_t {
  kRouteMonitoring = 0,
  kStatisticsReport = 1,
  kPeerDown = 2,
  kPeerUp = 3,
  kInitiation = 4,
  kTermination = 5,
  kRouteMirroring = 6,
};

Error EndOfStream();
Error UnexpectedEnd();
inline bool IsEndOfStream(const Error& e) { return e.code() == Code::kNotFound; }
inline bool IsUnexpectedEnd(const Error& e) { return e.code() == Code::kUnavailable; }

// The byte stream under the framer. Read fills some of `buf` and returns how many
// bytes it gave, 0 only at the end of the stream.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A stream over bytes held in memory (recordings, tests), optionally giving at most
// `chunk` bytes per read.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::span<const uint8_t> data, size_t chunk = 0) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Message {
  uint8_t Version = 0;
  uint32_t Length = 0;
  uint8_t Type = 0;
  std::span<const uint8_t> Data;  // the whole message, common header included
  std::span<const uint8_t> Body() const { return Data.subspan(6); }
};

class Reader {
 public:
  // Reads ahead up to this many bytes at a time, so that a stream of small messages
  // costs one read call for many messages rather than two for each.
  static constexpr size_t kReadAhead = 65536;

  Reader(Stream& r, uint32_t max_msg) : r_(r), maxMsg(max_msg == 0 ? 65536 : max_msg) { buf.resize(kReadAhead); }

  // One whole message; its view stays valid until the next call.
  Result<Message> ReadMessage();
  uint32_t MaxMessage() const { return maxMsg; }
  size_t BufferCapacity() const { return buf.size(); }

 private:
  // At least n unread bytes in the buffer: end of stream when the stream ends with
  // only the `had` bytes the caller already holds unread, unexpected end after more
  // (and always for had = SIZE_MAX).
  Status fill(size_t n, size_t had);

  Stream& r_;
  uint32_t maxMsg;
  std::vector<uint8_t> buf;
  size_t pos_ = 0, end_ = 0;  // the unread bytes are buf[pos_, end_)
};
inline Reader NewReader(Stream& r, uint32_t max_msg) { return Reader(r, max_msg); }

struct IPAddress {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};  // IPv4 in the first 4 bytes
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

struct PerPeerHeader {
  uint8_t PeerType = 0;
  uint8_t PeerFlags = 0;
  std::array<uint8_t, 8> PeerDistinguisher{};
  IPAddress PeerAddress;
  uint32_t PeerAS = 0;
  std::array<uint8_t, 4> PeerBGPID{};
  uint32_t TimestampSec = 0;
  uint32_t TimestampMicro = 0;

  bool IsIPv6() const { return PeerFlags & 0x80; }
  bool IsPostPolicy() const { return PeerFlags & 0x40; }
  bool IsLegacyASPath() const { return PeerFlags & 0x20; }
  bool IsAdjRIBOut() const { return PeerFlags & 0x10; }
  bool IsLocRIB() const { return PeerType == 3; }
  std::chrono::system_clock::time_point Timestamp() const;
  bool operator==(const PerPeerHeader&) const = default;
};
inline constexpr size_t kPerPeerHeaderLen = 42;

struct InitiationMessage {
  std::string SysName;
  std::string SysDescr;
  std::vector<std::string> Strings;
};

struct AFISAFIKey {
  uint16_t StatType = 0;
  uint16_t AFI = 0;
  uint8_t SAFI = 0;
  auto operator<=>(const AFISAFIKey&) const = default;
};

struct StatsReport {
  PerPeerHeader Header;
  std::map<uint16_t, uint64_t> Counters;
  std::optional<std::map<AFISAFIKey, uint64_t>> PerAFISAFI;
};

struct TerminationMessage {
  uint16_t Reason = 0;
  bool ReasonSet = false;
  std::vector<std::string> Strings;
};

struct PeerUpTLV {
  uint16_t Type = 0;
  std::string Value;
};

struct PeerUpMessage {
  PerPeerHeader Header;
  IPAddress LocalAddress;
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  // Both absent when the exporter sent the Peer Up without its OPEN messages (the
  // session's capabilities are then unknown).
  std::optional<bgp::OpenMessage> SentOpen;
  std::optional<bgp::OpenMessage> ReceivedOpen;
  std::vector<PeerUpTLV> TLVs;
  std::string VRFTableName;

  std::optional<bgp::AddPathSet> NegotiatedAddPathRx() const;
  std::optional<bgp::AddPathSet> NegotiatedAddPathTx() const;
  // The peer's 4-octet AS number, when both sides announced the capability.
  std::optional<uint32_t> FourByteASN() const;
};

struct PeerDownMessage {
  PerPeerHeader Header;
  uint8_t Reason = 0;
  std::optional<bgp::Notification> Notification;
  uint16_t FSMCode = 0;
};

struct RouteMonitoringMessage {
  PerPeerHeader Header;
  bgp::UpdatePtr Update;  // empty when the carried message is not an UPDATE
};

// `body` is the message without its common header.
Result<PerPeerHeader> ParsePerPeerHeader(std::span<const uint8_t> body);
// `body` is the message after the per-peer header.
Result<StatsReport> ParseStatsReport(std::span<const uint8_t> body, const PerPeerHeader& hdr);
Result<InitiationMessage> ParseInitiation(std::span<const uint8_t> body);
Result<TerminationMessage> ParseTermination(std::span<const uint8_t> body);
std::string ReasonString(uint16_t code);

Result<PeerUpMessage> ParsePeerUp(std::span<const uint8_t> body, const PerPeerHeader& hdr);
Result<PeerDownMessage> ParsePeerDown(std::span<const uint8_t> body, const PerPeerHeader& hdr);
Result<RouteMonitoringMessage> ParseRouteMonitoring(std::span<const uint8_t> body, bool four_octet_as,
                                                    const bgp::AddPathSet* add_path, const PerPeerHeader& hdr);

}  // namespace lantix::bmp
