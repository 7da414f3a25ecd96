// The OSPFv2 link-state database of one area: installation with the rules of
// instance comparison, arrival rate and capacity; lookups; aging to MaxAge with
// refresh of the router's own LSAs; change callbacks that run after the lock is
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/lsdb_callbacks.h"
#include "internal/ospf/v2/lsa.h"

namespace lantix::ospf::v2 {

inline constexpr size_t kLSDBCapacity = 100000;
// A newer instance is refused while the stored one is younger than this.
inline constexpr std::chrono::seconds kMinLSArrival{1};

struct LSAChangeInfo {
  std::string Action;  // "install", "update" or "maxage"
  LSAKey Key;
  LSAHeader Header;        // the new header; for "maxage" the removed one
  uint32_t OldSeqNum = 0;  // the replaced instance's sequence number; 0 for a new key
};

struct LSDBOptions {
  // Time of arrival and the arrival-rate rule; the system clock when null.
  std::shared_ptr<Clock> clock;
  // The interval of the aging task (one second of age per tick).
  std::chrono::nanoseconds aging_interval = std::chrono::seconds(1);
};

class LSDB {
 public:
  LSDB(logging::Logger logger, LSDBOptions options);
  LSDB(const LSDB&) = delete;
  LSDB& operator=(const LSDB&) = delete;

  // Stores a copy of one LSA (its header's length of bytes; bytes beyond it are not
  // part of the LSA). Returns false, storing nothing, for fewer than 20 bytes, a
  // header that does not parse or a length outside 20..size, a bad Fletcher
  // checksum, a new key when the database is full, an instance not newer than the
  // stored one, and a newer one while the stored one is less than 1 s old.
  bool Install(std::span<const uint8_t> raw);

  // A copy of the entry whose raw bytes carry the current age, or none.
  std::optional<LSAEntry> Get(uint8_t ls_type, uint32_t lsid, uint32_t adv_router) const;
  size_t Count() const;
  // LS type -> count; types without LSAs are absent.
  std::map<uint8_t, size_t> CountByType() const;
  // The entries of one LS type in the database's order (by link-state ID, then
  // advertising router, numerically), taken under the read lock: the headers are
  // copies with the current age, the raw bytes are shared (their age field is the
  // one the LSA arrived with). An absent type gives an empty list.
  std::vector<LSAEntry> GetByTypeShallow(uint8_t ls_type) const;

  // The aging task, on the calling thread until `ctx` is cancelled: every interval
  // it adds 1 to the age of every LSA (not those with DoNotAge), removes those
  // reaching MaxAge, and calls `refresh` for each LSA of `own_router_id` aged 1800
  // or more. The caller keeps the database alive while it runs.
  void RunAging(const Context& ctx, uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh);
  // One aging step, as the aging task runs it every second.
  void AgeOnce(uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh);

  void SetOnChange(std::function<void()> fn) { callbacks_.SetOnChange(std::move(fn)); }
  void SetOnLSAChange(std::function<void(const LSAChangeInfo&)> fn) { callbacks_.SetOnLSAChange(std::move(fn)); }

 private:
  // One stored LSA. The header is read from the bytes when needed, but for the age,
  // which the database keeps here: an area of small LSAs (36-byte summaries) must not
  // take much more memory than its LSAs.
  struct Slot {
    uint32_t lsid = 0;
    uint32_t adv_router = 0;
    SharedBytes raw;  // the header's length of bytes
    Time received;
    uint16_t age = 0;  // the current age
  };
  // The LSAs of one LS type in (link-state ID, advertising router) order, in sorted
  // chunks of at most kChunk slots: no node per LSA, and an insertion moves at most
  // one chunk. Appending past the last LSA starts a new chunk instead of splitting a
  // full one, so LSAs arriving in order fill their chunks.
  static constexpr size_t kChunk = 256;
  using Chunk = std::vector<Slot>;
  struct Position {
    size_t chunk = 0;
    size_t index = 0;
    bool found = false;
  };
  static Position Find(const std::vector<Chunk>& chunks, uint32_t lsid, uint32_t adv_router);
  static LSAHeader HeaderOf(const Slot& s);
  static LSAEntry EntryOf(const Slot& s);

  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds aging_interval_;
  mutable std::shared_mutex mu_;
  std::map<uint8_t, std::vector<Chunk>> types_;
  size_t count_ = 0;
  LSDBCallbacks<LSAChangeInfo> callbacks_;
};

// An empty database of at most 100,000 LSAs, logging with `component` "lsdb".
std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options = {});

}  // namespace lantix::ospf::v2
