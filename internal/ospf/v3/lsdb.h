// The link-state database of one OSPFv3 area: the LSAs keyed by (LS type, link-state
// ID, advertising router), with installation by the OSPF comparison rules, aging and
// MaxAge removal, refresh requests for the owner's own LSAs, and change callbacks.
//
// Thread-safe. Callbacks run on the calling (or aging) thread after the database's
// lock is released, so they may read the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/lsdb_callbacks.h"
#include "internal/ospf/v3/lsa.h"

namespace lantix::ospf::v3 {

inline constexpr size_t kLSDBCapacity = 100000;
// A stored instance younger than this is not replaced.
inline constexpr std::chrono::seconds kMinLSArrival{1};

struct LSAEntry {
  LSAHeader Header;
  // The whole LSA. Shared between the database and the entries it hands out; never
  // changed once stored.
  std::shared_ptr<const std::vector<uint8_t>> RawBytes;
  Time Received{};
};

inline constexpr const char* kActionInstall = "install";
inline constexpr const char* kActionUpdate = "update";
inline constexpr const char* kActionMaxAge = "maxage";

struct LSAChangeInfo {
  std::string Action;  // "install", "update" or "maxage"
  LSAKey Key;
  LSAHeader Header;
  uint32_t OldSeqNum = 0;  // the replaced copy's; 0 for a new key and for "maxage"
  uint32_t Options = 0;    // bytes 21-23 for LS types 0x0008, 0x2001, 0x2002, 0x2004; else 0
};

struct LSDBOptions {
  // The time stamped on installed LSAs and used for the MinLSArrival rule; null gives
  // the system clock.
  std::shared_ptr<Clock> clock;
  // Time between aging steps of RunAging (one second of age per step).
  std::chrono::nanoseconds aging_interval = std::chrono::seconds(1);
};

class LSDB {
 public:
  using ChangeFunc = std::function<void()>;
  using LSAChangeFunc = std::function<void(const LSAChangeInfo&)>;
  using RefreshFunc = std::function<void(const LSAKey&)>;

  LSDB(logging::Logger logger, LSDBOptions options);
  LSDB(const LSDB&) = delete;
  LSDB& operator=(const LSDB&) = delete;

  // Stores a copy of one LSA (its first `length` bytes). Refuses an LSA under 20 bytes
  // or with a length field out of range, a bad Fletcher checksum, a new key when the
  // database is full, an instance not newer than the stored one, and a newer instance
  // when the stored one arrived less than 1 s ago. After storing it calls the change
  // callback, then the per-LSA callback ("install" or "update").
  bool Install(std::span<const uint8_t> raw);

  // A copy of the entry whose raw bytes carry the current LS age, or none.
  std::optional<LSAEntry> Get(uint16_t ls_type, uint32_t ls_id, uint32_t adv_router) const;
  size_t Count() const;
  // LS type to number of LSAs; types without LSAs are absent.
  std::map<uint16_t, size_t> CountByType() const;
  // The entries of one LS type in the database's order (advertising router, then
  // link-state ID): headers copied, raw bytes shared. Empty for an absent type.
  std::vector<LSAEntry> GetByTypeShallow(uint16_t ls_type) const;

  void SetOnChange(ChangeFunc fn) { callbacks_.SetOnChange(std::move(fn)); }
  void SetOnLSAChange(LSAChangeFunc fn) { callbacks_.SetOnLSAChange(std::move(fn)); }

  // The aging task, on the calling thread until `ctx` is cancelled: AgeOnce every
  // aging interval. The caller keeps the database alive while it runs.
  void RunAging(const Context& ctx, uint32_t own_router_id, const RefreshFunc& refresh);

  // One aging step: adds 1 to the LS age of every LSA not marked DoNotAge, removes the
  // LSAs whose age reaches MaxAge ("maxage" callback for each, then one change
  // callback), and calls `refresh` for every remaining LSA of `own_router_id` whose
  // age is LSRefreshTime or more.
  void AgeOnce(uint32_t own_router_id, const RefreshFunc& refresh);

 private:
  struct Stored {
    LSAHeader header;
    std::shared_ptr<const std::vector<uint8_t>> raw;
    Time received;
  };
  // Per LS type, ordered by (advertising router, link-state ID).
  using TypeMap = std::map<std::pair<uint32_t, uint32_t>, Stored>;

  const Stored* Find(const LSAKey& key) const;

  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds aging_interval_;

  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, TypeMap> types_;
  size_t count_ = 0;

  LSDBCallbacks<LSAChangeInfo> callbacks_;
};

// An empty database of kLSDBCapacity LSAs logging with `component` "lsdb".
std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options = {});

}  // namespace lantix::ospf::v3
