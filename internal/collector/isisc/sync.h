// The initial synchronisation gate of the IS-IS collector. A topology extracted
// right after the adjacency came up would show the network half-built, so snapshots
// and heartbeats wait until the router's CSNPs together cover the whole LSP-ID space
// and every LSP they list with a remaining lifetime is held at the listed sequence
// number or a newer one. Once open, the gate stays open until the adjacency changes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/time.h"
#include "internal/isis/ids.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"

namespace lantix::collector::isisc {

// An inclusive range of LSP IDs, each read as one 64-bit number.
struct isisSyncRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const isisSyncRange&) const = default;
};

// An LSP that an accepted CSNP listed with a remaining lifetime, and when that
// lifetime runs out counted from the moment the CSNP was seen.
struct isisSyncEntry {
  lantix::isis::SNPEntry entry;
  Time expires{};
};

// Every operation expects its caller to hold `mu`.
struct isisInitialSync {
  std::mutex mu;
  bool active = false;
  bool ready = false;
  std::vector<isisSyncRange> ranges;
  std::optional<std::map<lantix::isis::LSPID, isisSyncEntry>> want;

  // Active exactly when `active` is given; never ready afterwards.
  void reset(bool active_now);
  // True when the CSNP was accepted into the gate. `raw` is the PDU as received.
  bool observe(const lantix::isis::CSNP& csnp, std::span<const uint8_t> raw, Time now);
  // True when the gate is open, opening it first when the condition now holds.
  bool complete(const lantix::isis::LSDB& db, int level, Time now);
  // True when the gate wants `id` at a sequence number that `seq` reaches; the entry
  // is then removed (a purge of a wanted LSP satisfies the gate).
  bool satisfyByPurge(const lantix::isis::LSPID& id, uint32_t seq);
};

}  // namespace lantix::collector::isisc
