// Stub networks of areas.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/topology.h"

namespace lantix::store {

// Store contract domain interface: the stub networks of areas. Every operation runs
// on the store's executor (inside the caller's transaction when there is one) and
// opens none of its own.
class StubNetworkStore {
 public:
  virtual ~StubNetworkStore() = default;

  // Inserts or refreshes the row of (Network, DeviceID, AreaID): an existing row keeps
  // its ID and FirstSeen and takes the new cost and collector (an absent collector
  // clears the stored one). ID, FirstSeen and LastSeen are filled in.
  virtual Status UpsertStubNetwork(const Context& ctx, StubNetwork& stub) = 0;
  // The same for many records, one statement per 13107 of them. Each (prefix, device,
  // area) may appear once.
  virtual Status UpsertStubNetworksBatch(const Context& ctx,
                                         std::span<StubNetwork* const> stubs) = 0;

  // The reads order by the prefix's text form. Only the one-area read fills
  // ReportedByCollectorID.
  virtual Result<std::vector<StubNetwork>> ListStubNetworksByArea(const Context& ctx,
                                                                  const std::string& area_id) = 0;
  virtual Result<std::vector<StubNetwork>> ListStubNetworksByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The rows that exist now and were first seen at or before `at`.
  virtual Result<std::vector<StubNetwork>> ListStubNetworksByAreasAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
  // The rows of one area whose prefix is of address family `family` (4 or 6).
  virtual Result<std::vector<StubNetwork>> ListStubNetworksByFamily(const Context& ctx,
                                                                    const std::string& area_id,
                                                                    int family) = 0;
  // Deletes the area's rows last seen before `cutoff`; with a collector only that
  // collector's rows and unattributed ones. Returns the number deleted.
  virtual Result<int64_t> RemoveStaleStubNetworks(
      const Context& ctx, const std::string& area_id, Time cutoff,
      const std::optional<std::string>& collector_id) = 0;
};

}  // namespace lantix::store
