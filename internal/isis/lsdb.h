// The IS-IS link-state database: LSPs keyed by LSP ID alone (a level-1 and a
// level-2 LSP with the same ID share one slot, so a speaker of both levels that
// must keep them apart uses one database per level), with remaining-lifetime aging
// and change callbacks that run after the lock is released.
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
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/isis/ids.h"
#include "internal/isis/pdu.h"
#include "internal/logging/logging.h"

namespace lantix::isis {

inline constexpr size_t kDefaultLSDBCapacity = 100000;
// A copy that replaces one stored less than this long ago is stored without callbacks.
inline constexpr std::chrono::seconds kMinLSPArrival{1};

// One stored LSP.
struct LSPEntry {
  isis::LSP LSP;    // with its TLVs and raw bytes
  Time InstalledAt;  // when this LSP ID was first stored
  Time UpdatedAt;    // when this copy was stored
};

struct LSDBOptions {
  size_t capacity = kDefaultLSDBCapacity;
  // The time source; null gives the system clock.
  std::function<Time()> now;
};

class LSDB {
 public:
  // Called with no arguments after each change that fires callbacks.
  using ChangeCallback = std::function<void()>;
  // Called with the LSP ID, the action ("install", "update", "purge", "maxage") and
  // the sequence number.
  using LSPChangeCallback = std::function<void(const LSPID&, std::string_view, uint32_t)>;

  explicit LSDB(logging::Logger logger, LSDBOptions options = {});

  // Stores a copy of `lsp` when no stored copy has an equal or higher sequence number
  // and returns true. Returns false for an older or equal copy, and for a new LSP ID
  // when the database holds its capacity (warn "LSDB at capacity, rejecting LSP").
  // After a store it calls the per-LSP callback ("install" for a new ID, else
  // "update") and then the change callback; a copy that replaces one stored less
  // than 1 s before is stored silently. The checksum is not verified here.
  bool Install(const LSP& lsp);

  // A deep copy of the entry, or nothing.
  std::optional<LSPEntry> Get(const LSPID& id) const;
  // Deep copies of all entries (in LSP-ID order, though callers must not rely on it).
  std::vector<LSPEntry> GetAll() const;
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

  // Removes the entry and calls the per-LSP callback with "purge" and the removed
  // copy's sequence number, then the change callback. False (and no callback) when
  // the ID is absent.
  bool Purge(const LSPID& id);

  // Takes the elapsed whole seconds (at least 1) off every remaining lifetime and
  // deletes the LSPs whose lifetime reaches 0, calling the per-LSP callback with
  // "maxage" and sequence number 0 for each and then the change callback once.
  // Returns the deleted IDs.
  std::vector<LSPID> AgeOut(std::chrono::nanoseconds elapsed);

  void SetOnChange(ChangeCallback cb);
  void SetOnLSPChange(LSPChangeCallback cb);

 private:
  struct Callbacks {
    ChangeCallback change;
    LSPChangeCallback lsp;
  };
  Callbacks TakeCallbacks() const;

  // One LSP as kept: its header fields and raw bytes in `header` (whose TLV list
  // stays empty) and its TLVs packed one after another into a single buffer, so a
  // large database costs about its TLV bytes rather than an allocation per TLV.
  // Get and GetAll unpack into the LSPEntry they return.
  struct Stored {
    isis::LSP header;
    std::vector<uint8_t> tlvs;
    Time installedAt;
    Time updatedAt;
  };
  static void Pack(const LSP& lsp, Stored& into);
  static LSPEntry Unpack(const Stored& s);

  logging::Logger log_;
  size_t capacity_;
  std::function<Time()> now_;
  mutable std::shared_mutex mu_;
  std::map<LSPID, Stored> entries_;
  mutable std::mutex cb_mu_;
  ChangeCallback on_change_;
  LSPChangeCallback on_lsp_change_;
};

// A database with the default capacity and the system clock, without callbacks.
std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options = {});

}  // namespace lantix::isis
