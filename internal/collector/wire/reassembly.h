// IPv4 fragment reassembly for datagrams taken from a capture. Memory is bounded (a
// limit on datagrams in progress, on fragments per datagram and on bytes held), an
// incomplete datagram expires, and a fragment that overlaps one already held, or
// that does not fit a datagram, throws the whole datagram away: its contents would
// be ambiguous.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/collector/wire/capture_frame.h"

namespace lantix::collector::wire {

// A complete datagram: either the unfragmented packet as it was captured (a view) or
// one put together from its fragments (owned bytes).
class Datagram {
 public:
  Datagram() = default;
  // Moving keeps the views valid (the bytes stay where they are); a copy would not.
  Datagram(Datagram&&) = default;
  Datagram& operator=(Datagram&&) = default;
  Datagram(const Datagram&) = delete;
  Datagram& operator=(const Datagram&) = delete;

  // A view of a packet that is not a fragment.
  static Datagram Of(const IPv4Layer& ip) {
    Datagram d;
    d.ip_ = ip;
    return d;
  }

  // The IPv4 header of the datagram (from the first fragment), with the total length,
  // fragment flags and offset of the whole datagram.
  const IPv4Layer& ip() const { return ip_; }
  std::span<const uint8_t> payload() const { return ip_.payload; }
  bool reassembled() const { return !storage_.empty(); }

 private:
  friend class Reassembler;
  IPv4Layer ip_;
  std::vector<uint8_t> storage_;  // header then payload, when reassembled
};

struct ReassemblerLimits {
  // Incomplete datagrams kept at once; a new one beyond this drops the oldest.
  size_t max_datagrams = 64;
  // Fragments of one datagram; one more throws the datagram away.
  size_t max_fragments = 64;
  // Payload bytes held over all incomplete datagrams; a fragment beyond this drops
  // the oldest datagrams until it fits.
  size_t max_bytes = 1 << 20;
  // An incomplete datagram older than this is thrown away when a fragment of it
  // arrives (and by Expire).
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

struct ReassemblerStats {
  uint64_t reassembled = 0;  // datagrams completed from fragments
  uint64_t refused = 0;      // datagrams thrown away for overlap or a bad fragment
  uint64_t expired = 0;      // incomplete datagrams that timed out
  uint64_t evicted = 0;      // incomplete datagrams dropped to stay within the limits
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblerLimits limits = {});

  // Takes one IPv4 packet. An unfragmented one comes back at once as a view of its
  // own bytes. A fragment is copied and held: the result is nothing until the last
  // missing piece arrives, and then the whole datagram. A fragment that cannot be
  // part of a valid datagram is refused with kInvalid, and what was held of its
  // datagram is dropped.
  Result<std::optional<Datagram>> Process(const IPv4Layer& ip, Time now);

  // Throws away every incomplete datagram whose first fragment arrived before
  // `cutoff`; returns how many.
  size_t DiscardOlderThan(Time cutoff);

  size_t Pending() const { return pending_.size(); }
  size_t BytesHeld() const { return bytes_held_; }
  const ReassemblerStats& stats() const { return stats_; }

 private:
  struct Key {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t id = 0;
    uint8_t protocol = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Piece {
    uint32_t begin = 0;  // byte offset in the payload
    std::vector<uint8_t> data;
  };
  struct Partial {
    Key key;
    Time first_seen{};
    std::vector<uint8_t> header;  // of the fragment at offset 0, once seen
    std::vector<Piece> pieces;    // sorted by begin, never overlapping
    std::optional<uint32_t> end;  // payload length, once the last fragment is seen
    size_t bytes = 0;
  };
  using Queue = std::list<Partial>;

  void Drop(Queue::iterator it);
  void MakeRoom(size_t incoming, const Queue::iterator* keep);
  Result<std::optional<Datagram>> Refuse(Queue::iterator it, const char* why);
  std::optional<Datagram> TryComplete(Queue::iterator it);

  ReassemblerLimits limits_;
  Queue pending_;  // oldest first
  std::map<Key, Queue::iterator> index_;
  size_t bytes_held_ = 0;
  ReassemblerStats stats_;
};

}  // namespace lantix::collector::wire
