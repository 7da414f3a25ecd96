#include "internal/collector/wire/reassembly.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace lantix::collector::wire {

namespace {
// The largest IPv4 datagram: its total length is a 16-bit field.
constexpr uint32_t kMaxDatagram = 65535;
}  // namespace

Reassembler::Reassembler(ReassemblerLimits limits) : limits_(limits) {}

void Reassembler::Drop(Queue::iterator it) {
  bytes_held_ -= it->bytes;
  index_.erase(it->key);
  pending_.erase(it);
}

void Reassembler::MakeRoom(size_t incoming, const Queue::iterator* keep) {
  while (!pending_.empty() && bytes_held_ + incoming > limits_.max_bytes) {
    auto victim = pending_.begin();
    if (keep && victim == *keep) {
      if (std::next(victim) == pending_.end()) return;
      victim = std::next(victim);
    }
    ++stats_.evicted;
    Drop(victim);
  }
}

Result<std::optional<Datagram>> Reassembler::Refuse(Queue::iterator it, const char* why) {
  ++stats_.refused;
  if (it != pending_.end()) Drop(it);
  return Fail(Code::kInvalid, std::string("IPv4 fragment refused: ") + why);
}

Result<std::optional<Datagram>> Reassembler::Process(const IPv4Layer& ip, Time now) {
  if (!ip.IsFragment()) return Datagram::Of(ip);

  Key key{IPv4Number(ip.src).value_or(0), IPv4Number(ip.dst).value_or(0), ip.id, ip.protocol};
  auto found = index_.find(key);
  Queue::iterator it = found == index_.end() ? pending_.end() : found->second;
  if (it != pending_.end() && now - it->first_seen > limits_.timeout) {
    ++stats_.expired;
    Drop(it);
    it = pending_.end();
  }

  const uint32_t begin = uint32_t{ip.fragment_offset} * 8;
  const uint32_t size = static_cast<uint32_t>(ip.payload.size());
  const uint32_t end = begin + size;
  if (size == 0) return Refuse(it, "empty fragment");
  if (ip.more_fragments && size % 8 != 0) {
    return Refuse(it, "fragment length not a multiple of 8");
  }
  if (end + ip.header.size() > kMaxDatagram) {
    return Refuse(it, "fragment beyond the largest datagram");
  }

  if (it == pending_.end()) {
    if (pending_.size() >= limits_.max_datagrams) {
      ++stats_.evicted;
      Drop(pending_.begin());
    }
    Partial p;
    p.key = key;
    p.first_seen = now;
    pending_.push_back(std::move(p));
    it = std::prev(pending_.end());
    index_[key] = it;
  }
  Partial& p = *it;

  if (!ip.more_fragments) {
    if (p.end && *p.end != end) return Refuse(it, "two different last fragments");
    if (!p.pieces.empty() && p.pieces.back().begin + p.pieces.back().data.size() > end) {
      return Refuse(it, "data beyond the last fragment");
    }
    p.end = end;
  } else if (p.end && end > *p.end) {
    return Refuse(it, "data beyond the last fragment");
  }

  // Pieces are sorted and disjoint: the new one overlaps only its neighbours.
  auto pos = std::lower_bound(p.pieces.begin(), p.pieces.end(), begin,
                              [](const Piece& piece, uint32_t b) { return piece.begin < b; });
  if (pos != p.pieces.end() && pos->begin < end) return Refuse(it, "overlapping fragment");
  if (pos != p.pieces.begin()) {
    const Piece& before = *std::prev(pos);
    if (before.begin + before.data.size() > begin) return Refuse(it, "overlapping fragment");
  }
  if (p.pieces.size() >= limits_.max_fragments) return Refuse(it, "too many fragments");
  if (p.bytes + size > limits_.max_bytes) {
    return Refuse(it, "datagram larger than the reassembly buffer");
  }

  MakeRoom(size, &it);
  Piece piece;
  piece.begin = begin;
  piece.data.assign(ip.payload.begin(), ip.payload.end());
  p.pieces.insert(pos, std::move(piece));
  p.bytes += size;
  bytes_held_ += size;
  if (begin == 0) p.header.assign(ip.header.begin(), ip.header.end());

  return TryComplete(it);
}

std::optional<Datagram> Reassembler::TryComplete(Queue::iterator it) {
  Partial& p = *it;
  if (!p.end || p.header.empty()) return std::nullopt;
  uint32_t next = 0;
  for (const Piece& piece : p.pieces) {
    if (piece.begin != next) return std::nullopt;
    next += static_cast<uint32_t>(piece.data.size());
  }
  if (next != *p.end) return std::nullopt;

  Datagram d;
  const size_t hlen = p.header.size();
  d.storage_.resize(hlen + next);
  std::memcpy(d.storage_.data(), p.header.data(), hlen);
  for (const Piece& piece : p.pieces) {
    std::memcpy(d.storage_.data() + hlen + piece.begin, piece.data.data(), piece.data.size());
  }
  // The header now describes the whole datagram: its length, no fragment bits, and
  // a checksum that verifies again.
  uint16_t total = static_cast<uint16_t>(hlen + next);
  d.storage_[2] = static_cast<uint8_t>(total >> 8);
  d.storage_[3] = static_cast<uint8_t>(total);
  d.storage_[6] &= 0x40;  // keep DF, clear MF and the offset
  d.storage_[7] = 0;
  d.storage_[10] = d.storage_[11] = 0;
  uint16_t sum = InternetChecksum(std::span<const uint8_t>(d.storage_).first(hlen));
  d.storage_[10] = static_cast<uint8_t>(sum >> 8);
  d.storage_[11] = static_cast<uint8_t>(sum);
  // The header was decoded once already; decoding the rebuilt one cannot fail.
  d.ip_ = *DecodeIPv4(d.storage_);
  ++stats_.reassembled;
  Drop(it);
  return d;
}

size_t Reassembler::DiscardOlderThan(Time cutoff) {
  size_t n = 0;
  // Oldest first: stop at the first datagram that is recent enough.
  while (!pending_.empty() && pending_.front().first_seen < cutoff) {
    Drop(pending_.begin());
    ++n;
  }
  stats_.expired += n;
  return n;
}

}  // namespace lantix::collector::wire
