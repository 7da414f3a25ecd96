// EIGRP routes of one request, live or at a past instant, read once per device and
// carried in the request context, with an accumulator of which devices' route history
// covered the instant and what routing-table evidence the followed routes carried.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/eigrp.h"
#include "internal/store/store.h"

namespace lantix::paths {

// The result that eigrpHistoryFromContext hands out. The texts take fixed words: with one device
// covered and one not, Coverage and RIBECMP read "partial", TemporalEvidence "unavailable",
// DevicesCovered 1, and Reason "history_unavailable" with the missing device in
// UnavailableDeviceID.
struct EigrpHistory {
  std::string Mode = "historical";
  Time RequestedAt{};
  int DevicesCovered = 0;
  std::string Coverage;
  std::string TemporalEvidence;
  std::string RIBECMP;
  std::optional<Time> ContentObservedFrom, LastConfirmedThrough, CoverageUntil;
  std::string UnavailableDeviceID, Reason, RIBUnavailableDeviceID, RIBReason;
};
void to_json(nlohmann::ordered_json& j, const EigrpHistory& v);

struct eigrpSnapshotEvidence {
  Time observedAt{}, lastConfirmed{}, coverageUntil{};
  std::string temporalStatus;
};

// "no EIGRP route snapshot covers device %s at %s"; unwraps to the store's not-covered error.
Error eigrpCoverageError(const std::string& device_id, Time at);
bool isNotCovered(const Error& err);

// Route reader shared by everything that runs under one request context. It holds the store by
// reference, so the store must outlive every context that carries the resolver; the mutex member
// makes it non-copyable.
class eigrpRouteResolver {
 public:
  eigrpRouteResolver(store::Store& st, Time at) : store_(st), at_(at) {}
  // Check err before routes: an empty list without an error means the device reported no routes,
  // which differs from a failed or uncovered read.
  struct Resolution {
    std::vector<store::EigrpRoute> routes;
    std::optional<eigrpSnapshotEvidence> evidence;
    std::optional<Error> err;
  };
  Resolution resolve(const Context& ctx, const std::string& device);
  Time at() const { return at_; }
  std::optional<Error> readErr() const;
  std::optional<Error> liveReadErr() const;

 private:
  store::Store& store_;
  Time at_;
  // Mutable so that the const error getters can lock it too.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Resolution> cache_;
  // A device whose history does not cover the instant is not a read failure and leaves readErr()
  // empty.
  std::optional<Error> readErr_, liveReadErr_;
};

class eigrpHistoryAccumulator {
 public:
  explicit eigrpHistoryAccumulator(Time at) : at_(at) {}
  void noteResolution(const std::string& device, bool alternate, const std::optional<eigrpSnapshotEvidence>& ev,
                      const std::optional<Error>& err);
  void noteRoute(const std::string& device, const store::EigrpRoute& route);
  void absorb(const eigrpHistoryAccumulator& src);
  // Empty while nothing has been noted, which is how a live request ends up without a history.
  std::optional<EigrpHistory> snapshot() const;

 private:
  Time at_;
  mutable std::mutex mu_;
  std::map<std::string, eigrpSnapshotEvidence> covered_, alternateCovered_;
  std::set<std::string> missing_, alternateMissing_;
  std::map<std::string, std::string> ribEvidence_;
};

using EigrpRouteProvider = std::function<Result<std::vector<store::EigrpRoute>>(const std::string&, bool)>;

// A zero time selects live routes. If the context already carries a resolver, that one stays in
// force and the new instant is ignored.
Context withEigrpResolver(const Context& ctx, store::Store& st, Time at);
// Reads under the returned context are noted in the returned accumulator only; the outer one sees
// them after absorbEigrpHistory.
std::pair<Context, std::shared_ptr<eigrpHistoryAccumulator>> withEigrpHistoryScope(const Context& ctx);
void absorbEigrpHistory(const Context& ctx, const eigrpHistoryAccumulator& acc);
std::shared_ptr<eigrpRouteResolver> resolverFromContext(const Context& ctx, store::Store& st);
EigrpRouteProvider eigrpRouteProviderWithRole(const Context& ctx, store::Store& st);
EigrpRouteProvider eigrpRouteProvider(const Context& ctx, store::Store& st);
void noteEigrpRouteEvidence(const Context& ctx, const std::string& device, const store::EigrpRoute& route);
std::optional<EigrpHistory> eigrpHistoryFromContext(const Context& ctx);
std::optional<Error> eigrpResolverReadError(const Context& ctx);
std::optional<Error> eigrpResolverLiveReadError(const Context& ctx);
std::vector<store::EigrpRoute> cloneEigrpRoutes(const std::vector<store::EigrpRoute>& routes);

}  // namespace lantix::paths
