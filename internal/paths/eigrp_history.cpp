/*
 * Serves EIGRP routes per device, either live or as of a past time, and tracks how well stored
 * snapshots support the answer. A resolver and an accumulator travel in the Context: providers
 * read through the first and note each outcome in the second, which is finally folded into an
 * EigrpHistory. withEigrpResolver has to run before a provider is built, because the provider
 * captures both objects at creation. A zero Time means live mode, in which nothing is noted and no
 * history is reported.
 */
#include "internal/paths/eigrp_history.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/store/errors.h"

namespace lantix::paths {

namespace {
// Both keys hold a shared_ptr, so contexts derived from one another work on the same resolver and
// accumulator.
constexpr const char* kResolverKey = "lantix.paths.eigrpRouteResolver";
constexpr const char* kAccumulatorKey = "lantix.paths.eigrpHistoryAccumulator";

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool connectedOrigin(const std::string& origin) {
  std::string o = lower(origin);
  return o.starts_with("connected") || o.starts_with("rconnected");
}

// A higher rank is weaker evidence. An unknown status ranks 3, below "carried_forward", so it
// can't make a result look better than it is.
int temporalRank(const std::string& s) {
  if (s == "sampled") return 0;
  if (s == "bracketed") return 1;
  if (s == "carried_forward") return 2;
  return 3;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const EigrpHistory& v) {
  j = nlohmann::ordered_json::object();
  j["mode"] = v.Mode;
  j["requested_at"] = FormatRFC3339(v.RequestedAt);
  j["devices_covered"] = v.DevicesCovered;
  j["coverage"] = v.Coverage;
  j["temporal_evidence"] = v.TemporalEvidence;
  j["rib_ecmp"] = v.RIBECMP;
  // From here on, unset times and empty strings leave their key out instead of writing null or "".
  if (v.ContentObservedFrom) j["content_observed_from"] = FormatRFC3339(*v.ContentObservedFrom);
  if (v.LastConfirmedThrough) j["last_confirmed_through"] = FormatRFC3339(*v.LastConfirmedThrough);
  if (v.CoverageUntil) j["coverage_until"] = FormatRFC3339(*v.CoverageUntil);
  if (!v.UnavailableDeviceID.empty()) j["unavailable_device_id"] = v.UnavailableDeviceID;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.RIBUnavailableDeviceID.empty()) j["rib_unavailable_device_id"] = v.RIBUnavailableDeviceID;
  if (!v.RIBReason.empty()) j["rib_reason"] = v.RIBReason;
}

// Wraps the store's sentinel error, which lets isNotCovered still recognise it once device and
// time are added.
Error eigrpCoverageError(const std::string& device_id, Time at) {
  return Wrap(store::ErrEigrpHistoryNotCovered(),
              fmt::format("no EIGRP route snapshot covers device {} at {}", device_id, FormatRFC3339(at)));
}

bool isNotCovered(const Error& err) { return store::IsError(err, store::ErrEigrpHistoryNotCovered()); }

std::vector<store::EigrpRoute> cloneEigrpRoutes(const std::vector<store::EigrpRoute>& routes) { return routes; }

// The lock is held during the store read, so concurrent callers wait and each device is read once
// per resolver. Failures are cached like successes: a later call gets the same error without a
// retry.
eigrpRouteResolver::Resolution eigrpRouteResolver::resolve(const Context& ctx, const std::string& device) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(device); it != cache_.end()) return it->second;
  Resolution r;
  if (at_ != Time{}) {
    auto snap = store_.GetEigrpRouteSnapshotAt(ctx, device, at_);
    if (!snap) {
      // A coverage gap is an expected outcome and stays with this device; any other failure is
      // also kept in readErr_, where only the first one is remembered.
      if (isNotCovered(snap.error())) {
        r.err = eigrpCoverageError(device, at_);
      } else {
        r.err = snap.error();
        if (!readErr_) readErr_ = snap.error();
      }
    } else {
      for (const auto& h : snap->Routes) r.routes.push_back(h.LiveRoute(device));
      r.routes = cloneEigrpRoutes(r.routes);
      r.evidence = eigrpSnapshotEvidence{snap->ObservedAt, snap->LastConfirmedAt, snap->CoverageUntil,
                                         std::string(snap->TemporalEvidence(at_))};
    }
  } else {
    auto rows = store_.ListEigrpRoutesByDevice(ctx, device);
    if (!rows) {
      r.err = rows.error();
      if (!liveReadErr_) liveReadErr_ = rows.error();
    } else {
      r.routes = cloneEigrpRoutes(*rows);
    }
  }
  cache_[device] = r;
  return r;
}

std::optional<Error> eigrpRouteResolver::readErr() const {
  std::lock_guard lock(mu_);
  return readErr_;
}
std::optional<Error> eigrpRouteResolver::liveReadErr() const {
  std::lock_guard lock(mu_);
  return liveReadErr_;
}

// Only successes and coverage gaps are recorded; other errors say nothing about coverage and are
// dropped here. Alternate lookups go into separate collections, so a gap there affects the RIB
// ECMP verdict but not the main coverage.
void eigrpHistoryAccumulator::noteResolution(const std::string& device, bool alternate,
                                             const std::optional<eigrpSnapshotEvidence>& ev,
                                             const std::optional<Error>& err) {
  if (at_ == Time{}) return;
  if (err && !isNotCovered(*err)) return;
  std::lock_guard lock(mu_);
  if (err) {
    (alternate ? alternateMissing_ : missing_).insert(device);
  } else if (ev) {
    (alternate ? alternateCovered_ : covered_)[device] = *ev;
  }
}

// The key identifies one route of one device, so noting the same route again overwrites its
// evidence and it is counted once.
void eigrpHistoryAccumulator::noteRoute(const std::string& device, const store::EigrpRoute& route) {
  if (at_ == Time{}) return;
  std::string key = device;
  for (const std::string& part : {route.VRFName, route.AddressFamily, std::to_string(route.ASNumber),
                                  route.DestPrefix, route.NextHop}) {
    // The NUL separator keeps fields apart: without it, "ab" + "c" and "a" + "bc" would give the
    // same key.
    key.push_back('\0');
    key += part;
  }
  std::string value = route.RIBEvidence;
  // "Not applicable" is accepted only for connected origins. For other routes it becomes
  // "unavailable", so that snapshot() counts them as lacking evidence instead of skipping them.
  if (value == store::kRIBEvidenceNotApplicable && !connectedOrigin(route.RouteOrigin))
    value = std::string(store::kRIBEvidenceUnavailable);
  std::lock_guard lock(mu_);
  ribEvidence_[key] = value;
}

void eigrpHistoryAccumulator::absorb(const eigrpHistoryAccumulator& src) {
  // Covers a caller that passes the context of the scope itself, whose accumulator is `src`.
  if (&src == this) return;
  std::map<std::string, eigrpSnapshotEvidence> covered;
  std::set<std::string> missing, alt_missing;
  std::map<std::string, std::string> rib;
  {
    // The source is copied under its own lock, which is released before ours is taken. The two are
    // never held together, so accumulators absorbing each other can't deadlock.
    std::lock_guard lock(src.mu_);
    covered = src.covered_;
    missing = src.missing_;
    alt_missing = src.alternateMissing_;
    rib = src.ribEvidence_;
  }
  std::lock_guard lock(mu_);
  for (auto& [k, v] : covered) covered_[k] = v;
  missing_.insert(missing.begin(), missing.end());
  alternateMissing_.insert(alt_missing.begin(), alt_missing.end());
  for (auto& [k, v] : rib) ribEvidence_[k] = v;
}

std::optional<EigrpHistory> eigrpHistoryAccumulator::snapshot() const {
  if (at_ == Time{}) return std::nullopt;
  std::lock_guard lock(mu_);
  if (covered_.empty() && missing_.empty() && alternateMissing_.empty() && ribEvidence_.empty()) return std::nullopt;
  EigrpHistory h;
  h.RequestedAt = at_;
  h.DevicesCovered = static_cast<int>(covered_.size());
  // With 3 devices covered and 1 missing this is "partial"; with none covered and 1 missing,
  // "unavailable". Missing alternates don't count here.
  h.Coverage = missing_.empty() ? "complete" : (!covered_.empty() ? "partial" : "unavailable");
  if (!missing_.empty()) {
    h.TemporalEvidence = "unavailable";
    // The set is ordered, so the same gaps name the same device each time.
    h.UnavailableDeviceID = *missing_.begin();
    h.Reason = "history_unavailable";
  }
  std::string weakest = "sampled";
  for (const auto& [d, ev] : covered_) {
    // The earliest value of each time is kept, so one late device can't hide an older one:
    // coverage ending at 10:05 and 10:10 is reported as 10:05.
    if (!h.ContentObservedFrom || ev.observedAt < *h.ContentObservedFrom) h.ContentObservedFrom = ev.observedAt;
    if (!h.LastConfirmedThrough || ev.lastConfirmed < *h.LastConfirmedThrough) h.LastConfirmedThrough = ev.lastConfirmed;
    if (!h.CoverageUntil || ev.coverageUntil < *h.CoverageUntil) h.CoverageUntil = ev.coverageUntil;
    if (temporalRank(ev.temporalStatus) > temporalRank(weakest)) weakest = ev.temporalStatus;
  }
  if (missing_.empty()) h.TemporalEvidence = weakest;
  // n counts routes to which RIB evidence applies, c those where it is complete. One connected
  // route, two complete and one unavailable give n = 3, c = 2, hence "partial".
  int n = 0, c = 0;
  for (const auto& [k, v] : ribEvidence_) {
    if (v == store::kRIBEvidenceNotApplicable) continue;
    ++n;
    if (v == store::kRIBEvidenceComplete) ++c;
  }
  const bool m = !missing_.empty() || !alternateMissing_.empty();
  // The order of the tests matters: with n = 0 and a gap, the first two fail and c == 0 yields
  // "unavailable". A gap also turns c == n, such as 2 of 2, into "partial".
  if (n == 0 && !m) {
    h.RIBECMP = "not_applicable";
  } else if (c == n && !m) {
    h.RIBECMP = "complete";
  } else if (c == 0) {
    h.RIBECMP = "unavailable";
  } else {
    h.RIBECMP = "partial";
  }
  if (!alternateMissing_.empty()) {
    h.RIBUnavailableDeviceID = *alternateMissing_.begin();
    h.RIBReason = "ecmp_history_unavailable";
  }
  return h;
}

namespace {
std::shared_ptr<eigrpHistoryAccumulator> accumulatorOf(const Context& ctx) {
  auto* a = ctx.ValueAs<std::shared_ptr<eigrpHistoryAccumulator>>(kAccumulatorKey);
  return a == nullptr ? nullptr : *a;
}
}  // namespace

Context withEigrpResolver(const Context& ctx, store::Store& st, Time at) {
  // An existing resolver wins even if `at` differs, so nested calls share one cache and one point
  // in time.
  if (ctx.ValueAs<std::shared_ptr<eigrpRouteResolver>>(kResolverKey) != nullptr) return ctx;
  Context c = Context::WithValue(ctx, kResolverKey, std::make_shared<eigrpRouteResolver>(st, at));
  return Context::WithValue(c, kAccumulatorKey, std::make_shared<eigrpHistoryAccumulator>(at));
}

// Gives a piece of work its own accumulator while keeping the shared resolver and its cache. Its
// notes stay out of the outer result until absorbEigrpHistory is called with the outer context, so
// a discarded attempt leaves no trace.
std::pair<Context, std::shared_ptr<eigrpHistoryAccumulator>> withEigrpHistoryScope(const Context& ctx) {
  Time at{};
  if (auto* r = ctx.ValueAs<std::shared_ptr<eigrpRouteResolver>>(kResolverKey)) at = (*r)->at();
  auto acc = std::make_shared<eigrpHistoryAccumulator>(at);
  return {Context::WithValue(ctx, kAccumulatorKey, acc), acc};
}

void absorbEigrpHistory(const Context& ctx, const eigrpHistoryAccumulator& acc) {
  if (auto dst = accumulatorOf(ctx)) dst->absorb(acc);
}

std::shared_ptr<eigrpRouteResolver> resolverFromContext(const Context& ctx, store::Store& st) {
  if (auto* r = ctx.ValueAs<std::shared_ptr<eigrpRouteResolver>>(kResolverKey)) return *r;
  // This fallback is live and is not stored in the context, so its cache lasts only as long as its
  // holders.
  return std::make_shared<eigrpRouteResolver>(st, Time{});
}

EigrpRouteProvider eigrpRouteProviderWithRole(const Context& ctx, store::Store& st) {
  auto resolver = resolverFromContext(ctx, st);
  auto acc = accumulatorOf(ctx);
  return [ctx, resolver, acc](const std::string& device, bool alternate) -> Result<std::vector<store::EigrpRoute>> {
    auto r = resolver->resolve(ctx, device);
    if (resolver->at() != Time{}) {
      // Noted on cached results too; otherwise a fresh scope would miss devices that an earlier
      // scope had already read.
      if (acc) acc->noteResolution(device, alternate, r.evidence, r.err);
      if (r.err) return Fail(*r.err);
      return r.routes;
    }
    // In live mode a failed read yields an empty list, not an error; eigrpResolverLiveReadError
    // reports the failure when the resolver came from the context.
    return r.routes;
  };
}

EigrpRouteProvider eigrpRouteProvider(const Context& ctx, store::Store& st) {
  auto p = eigrpRouteProviderWithRole(ctx, st);
  // The caller's flag is ignored, so each lookup counts towards the main coverage.
  return [p](const std::string& device, bool) { return p(device, false); };
}

void noteEigrpRouteEvidence(const Context& ctx, const std::string& device, const store::EigrpRoute& route) {
  if (auto a = accumulatorOf(ctx)) a->noteRoute(device, route);
}

std::optional<EigrpHistory> eigrpHistoryFromContext(const Context& ctx) {
  auto a = accumulatorOf(ctx);
  return a ? a->snapshot() : std::nullopt;
}

// Coverage gaps don't show up here, only the first other failure of a historical read; without a
// resolver the result is empty.
std::optional<Error> eigrpResolverReadError(const Context& ctx) {
  if (auto* r = ctx.ValueAs<std::shared_ptr<eigrpRouteResolver>>(kResolverKey)) return (*r)->readErr();
  return std::nullopt;
}

std::optional<Error> eigrpResolverLiveReadError(const Context& ctx) {
  if (auto* r = ctx.ValueAs<std::shared_ptr<eigrpRouteResolver>>(kResolverKey)) return (*r)->liveReadErr();
  return std::nullopt;
}

}  // namespace lantix::paths
