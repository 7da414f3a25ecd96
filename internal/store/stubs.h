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
#include "internal/store/routes.h"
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
  // Renews last_seen and updated_at (as a refresh by the upsert would) of the stored
  // rows of these IDs, for rows a snapshot carries again with cost and collector
  // unchanged; each record receives LastSeen. Returns the records whose ID is no
  // longer stored, untouched.
  virtual Result<std::vector<StubNetwork*>> TouchStubNetworks(const Context& ctx,
                                                              std::span<StubNetwork* const> stubs) = 0;
  // RenewLinks for stub networks: each record receives LastSeen.
  virtual Result<std::vector<StubNetwork*>> RenewStubNetworks(const Context& ctx,
                                                              std::span<StubNetwork* const> stubs,
                                                              const AreaSighting& sighting,
                                                              const std::vector<std::string>& released) = 0;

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

  // ---- paged lists and per-device list ----

  // One page of the stub networks of the areas matching `search` (mode "text" or
  // "regex", either with "_negate"), sorted by the whitelisted `sort_key`, with the
  // total over all pages. A limit below 1 becomes 100, above 10000 becomes 10000.
  virtual Result<RoutePage<StubNetwork>> ListStubNetworksPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  // The number of distinct prefixes among the matching stub networks of the areas.
  virtual Result<int64_t> CountDistinctStubNetworks(const Context& ctx,
                                                    const std::vector<std::string>& area_ids,
                                                    const std::string& search,
                                                    const std::string& search_mode) = 0;
  // Every stub network of the device, in every area, by prefix text.
  virtual Result<std::vector<StubNetwork>> ListStubNetworksByDevice(
      const Context& ctx, const std::string& device_id) = 0;
};

}  // namespace lantix::store
