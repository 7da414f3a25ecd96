/*
 * Decides when the collector's IS-IS database holds all that the router described, by combining
 * CSNPs into covered ID ranges and a map of LSPs still wanted. observe() checks a CSNP as a whole
 * before it changes `ranges` or `want`, and complete() compares that state with the database and
 * latches `ready`. satisfyByPurge() removes a want that a purge has settled, and reset() begins a
 * new round with nothing covered.
 */
#include "internal/collector/isisc/sync.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/isis/tlv.h"

namespace lantix::collector::isisc {

namespace lisis = lantix::isis;

namespace {

constexpr uint64_t kMaxID = std::numeric_limits<uint64_t>::max();

// The TLVs of a CSNP must lie within its PDU length and every TLV 9 must hold whole
// entries: a CSNP cut short or padded with damage says nothing reliable.
bool WellFormedTLVs(std::span<const uint8_t> raw, size_t pdu_len) {
  size_t off = lisis::kCSNPHeaderLength;
  while (off < pdu_len) {
    // A lone last byte would be a type without a length, so it fails before raw[off + 1] is used.
    if (off + 2 > pdu_len) return false;
    const uint8_t type = raw[off];
    const size_t len = raw[off + 1];
    if (off + 2 + len > pdu_len) return false;
    if (type == lisis::kTLVLSPEntries && len % lisis::kSNPEntryLength != 0) return false;
    off += 2 + len;
  }
  return true;
}

}  // namespace

void isisInitialSync::reset(bool active_now) {
  active = active_now;
  ready = false;
  ranges.clear();
  want.reset();
}

bool isisInitialSync::observe(const lisis::CSNP& csnp, std::span<const uint8_t> raw, Time now) {
  if (!active || ready) return false;
  const size_t pdu_len = csnp.PDULength;
  // A bare header passes, since a CSNP may list nothing. The upper bound keeps the TLV walk inside
  // `raw`.
  if (pdu_len <= lisis::kCSNPHeaderLength - 1 || pdu_len > raw.size()) return false;
  if (!WellFormedTLVs(raw, pdu_len)) return false;
  const uint64_t start = csnp.StartLSPID.ToUint64();
  const uint64_t end = csnp.EndLSPID.ToUint64();
  if (end < start) return false;
  std::set<lisis::LSPID> seen;
  for (const auto& e : csnp.Entries) {
    const uint64_t id = e.LSPID.ToUint64();
    if (id < start || id > end) return false;
    if (!seen.insert(e.LSPID).second) return false;
    if (e.SeqNumber == 0) return false;
  }
  if (!want) want.emplace();
  // The latest CSNP replaces what earlier ones said about its range, so an LSP it no longer lists
  // stops holding the gate closed.
  for (auto it = want->begin(); it != want->end();) {
    const uint64_t id = it->first.ToUint64();
    if (id >= start && id <= end) {
      it = want->erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& e : csnp.Entries) {
    if (e.RemainingLifetime == 0) continue;
    (*want)[e.LSPID] = isisSyncEntry{e, now + std::chrono::seconds(e.RemainingLifetime)};
  }
  ranges.push_back({start, end});
  std::sort(ranges.begin(), ranges.end(),
            [](const isisSyncRange& a, const isisSyncRange& b) { return a.start < b.start; });
  std::vector<isisSyncRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      auto& last = merged.back();
      // The kMaxID test comes first because last.end + 1 would wrap to 0. Ranges 0-9 and 10-20
      // join into 0-20; 0-9 and 11-20 stay apart.
      if (last.end == kMaxID || last.end + 1 >= r.start) {
        last.end = std::max(last.end, r.end);
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges = std::move(merged);
  return true;
}

bool isisInitialSync::complete(const lisis::LSDB& db, int level, Time now) {
  if (!active) return false;
  if (ready) return true;
  if (ranges.size() != 1 || ranges[0].start != 0 || ranges[0].end != kMaxID) return false;
  if (want) {
    for (const auto& [id, w] : *want) {
      // A want whose lifetime has run out no longer counts, so an LSP that never arrives cannot
      // block for ever.
      if (!(w.expires > now)) continue;
      auto stored = db.Get(id);
      if (!stored) return false;
      if (stored->LSP.Level != level) return false;
      if (stored->LSP.SeqNumber < w.entry.SeqNumber) return false;
      // The checksum matters only at an equal sequence number; a newer stored copy passes with any
      // checksum.
      if (stored->LSP.SeqNumber == w.entry.SeqNumber && stored->LSP.Checksum != w.entry.Checksum) return false;
    }
  }
  ready = true;
  ranges.clear();
  want.reset();
  return true;
}

bool isisInitialSync::satisfyByPurge(const lisis::LSPID& id, uint32_t seq) {
  if (!want) return false;
  auto it = want->find(id);
  if (it == want->end() || seq < it->second.entry.SeqNumber) return false;
  want->erase(it);
  return true;
}

}  // namespace lantix::collector::isisc
