/*
 * Evaluates a list of mutations by comparing the loaded model with an edited clone, then turns the
 * result into JSON text. Link pairs, failed devices and affected devices are worked out once and
 * shared by the graph analyses and the effects, so all of them judge the same change. The graph
 * analyses run concurrently, and the BGP step waits for them because it takes their results.
 * Encoding is a separate later step that reads only the finished response.
 */
#include "internal/whatif/evaluate.h"

#include <algorithm>
#include <future>

#include "internal/base/work_pool.h"
#include "internal/store/store.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

// The encoder writes only the encoded texts, so a response whose pathChanges were filled directly
// would answer with an empty path_changes list.
void EvaluateResponse::setPathChanges(PathChanges pc) {
  pathChanges = std::move(pc.changes);
  pathChangesEncoded = std::move(pc.encoded);
  pathChangesTotal = pc.total;
  pathChangesTruncated = pc.truncated;
  affectedLinks = std::move(pc.affectedLinks);
}

std::string EncodeEvaluateResponse(const EvaluateResponse& r) {
  std::string out;
  size_t listed = 0;
  // Each record counts one byte more for its comma. The 4096 covers the other members as an
  // estimate; the string still grows if they need more.
  for (const auto& t : r.pathChangesEncoded) listed += t.size() + 1;
  out.reserve(listed + 4096);
  bool first = true;
  // The first member opens the object and later ones start with a comma. Keys are copied
  // unescaped, so they must be plain literals.
  auto member = [&](std::string_view key) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += key;
    out += "\":";
  };
  auto value = [&](std::string_view key, const json& v) {
    member(key);
    out += EncodeAnswerRecord(v);
  };
  value("isolated_devices", r.isolatedDevices.empty() ? json::array() : json(r.isolatedDevices));
  member("path_changes");
  out += '[';
  for (size_t i = 0; i < r.pathChangesEncoded.size(); ++i) {
    if (i > 0) out += ',';
    out += r.pathChangesEncoded[i];
  }
  out += ']';
  value("path_changes_total", r.pathChangesTotal);
  value("path_changes_truncated", r.pathChangesTruncated);
  value("spofs", r.spofs.empty() ? json::array() : json(r.spofs));
  value("affected_links", r.affectedLinks.empty() ? json::array() : json(r.affectedLinks));
  // The rows decide for all three keys: without them the total and the flag are left out too,
  // instead of reading as zero and false.
  if (r.effects.trafficShifts) {
    value("traffic_shifts", *r.effects.trafficShifts);
    value("traffic_shifts_total", r.effects.trafficShiftsTotal);
    value("traffic_shifts_truncated", r.effects.trafficShiftsTruncated);
  }
  if (r.effects.bgpShifts) value("bgp_shifts", *r.effects.bgpShifts);
  if (r.effects.hotPotatoShifts) {
    value("hot_potato_shifts", *r.effects.hotPotatoShifts);
    value("hot_potato_shifts_total", r.effects.hotPotatoShiftsTotal);
    value("hot_potato_shifts_truncated", r.effects.hotPotatoShiftsTruncated);
  }
  if (!r.effects.skipped.empty()) value("skipped_mutations", r.effects.skipped);
  if (!r.notices.empty()) value("notices", r.notices);
  value("evaluated_at", r.evaluatedAt);
  value("compute_time_ms", r.computeTimeMs);
  out += "}\n";
  return out;
}

std::expected<EvaluateResponse, EffectsFailure> Evaluate(const Context& ctx, store::Store& st,
                                                         paths::PerAreaData& before,
                                                         const std::vector<std::string>& scope_areas,
                                                         const std::vector<SimulationMutation>& mutations,
                                                         std::vector<std::string> notices, const EvaluateOptions& opts,
                                                         EffectsEvaluator* effects, const logging::Logger& log,
                                                         std::chrono::steady_clock::time_point started) {
  const DevicePairs pairs = resolveLinkDevicePairs(ctx, st, before, mutations, opts.at, log);
  const std::set<std::string> scope(scope_areas.begin(), scope_areas.end());
  std::vector<std::string> scope_list = scope_areas;
  // Requested areas keep their order and come first, followed by the model's other areas. Only the
  // effects get this wider list; the graph analyses use the narrower scope set.
  for (const auto& [a, g] : before.graphs)
    if (!scope.contains(a)) scope_list.push_back(a);

  std::vector<SkippedMutation> unknown = unknownMutationTargets(ctx, st, before, mutations, pairs);
  auto after = clonePerAreaData(before);
  const std::set<std::string> failed = applyMutations(*after, mutations, pairs);

  std::vector<hypLinkInfo> hyp;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& mu = mutations[i];
    if (mu.Type != kHypotheticalLink) continue;
    // The index is the position among all mutations: a hypothetical link after one cost change
    // gets 1, not 0. A capacity of 0 becomes 10000, while 1 stays 1.
    hyp.push_back(hypLinkInfo{hypotheticalLinkID(mu.SourceDeviceID, mu.TargetDeviceID, i), mu.SourceDeviceID,
                              mu.TargetDeviceID, mu.CapacityMbps < 1 ? 10000 : mu.CapacityMbps, mu.AreaID});
  }

  const PathContext before_ctx(before, ctx);
  PathContext after_ctx(*after, ctx);
  after_ctx.deriveFrom(before_ctx);
  const std::set<std::string> affected = collectAffectedDevices(before, mutations, pairs);
  // This holds references to the locals above, so they must outlive every task that reads it.
  EvaluationInputs in{ctx,      st,     before, *after,     before_ctx, after_ctx, mutations,
                      pairs,    failed, affected, scope_list, hyp,        opts};

  EvaluateResponse r;
  const bool want_traffic =
      effects != nullptr && std::find(opts.compute.begin(), opts.compute.end(), "traffic_estimate") != opts.compute.end();
  {
    auto isolation = RequestAsync(ctx, [&] { return computeIsolation(before, *after, failed, scope); });
    auto spofs = RequestAsync(ctx, [&] { return computeNewSPOFs(before, *after, failed, scope); });
    std::future<std::expected<std::optional<json>, EffectsFailure>> traffic;
    if (want_traffic) traffic = RequestAsync(ctx, [&] { return effects->traffic(in); });
    r.setPathChanges(computePathChanges(before_ctx, after_ctx, failed, affected, scope, opts.workers));
    r.isolatedDevices = isolation.get();
    r.spofs = spofs.get();
    if (want_traffic) {
      auto rows = traffic.get();
      // The other two tasks were already collected, so this early return leaves none running over
      // the locals.
      if (!rows) return std::unexpected(std::move(rows.error()));
      r.effects.trafficShifts = std::move(*rows);
    }
  }
  // A request that ended meanwhile left its walks part done: nothing of them answers.
  if (auto st = ctx.Err(); !st) return std::unexpected(EffectsFailure{500, "evaluate simulation", st.error()});
  if (effects != nullptr) {
    // The result replaces the effects whole, so traffic rows survive only if the evaluator hands
    // them back. Unknown targets are therefore added afterwards.
    auto e = effects->bgp(in, r.isolatedDevices, std::move(r.effects.trafficShifts));
    if (!e) return std::unexpected(std::move(e.error()));
    r.effects = std::move(*e);
  }
  // What named nothing joins what BGP could not evaluate, in mutation order.
  if (!unknown.empty()) {
    r.effects.skipped.insert(r.effects.skipped.end(), unknown.begin(), unknown.end());
    // Stable, so for one mutation index the evaluator's entries stay ahead of the unknown targets.
    std::stable_sort(r.effects.skipped.begin(), r.effects.skipped.end(),
                     [](const SkippedMutation& a, const SkippedMutation& b) { return a.Index < b.Index; });
  }
  r.notices = std::move(notices);
  r.notices.insert(r.notices.end(), r.effects.notices.begin(), r.effects.notices.end());
  // Tests the full total, not the possibly truncated list.
  if (r.pathChangesTotal > 0) r.notices.push_back(kPathNotice);
  r.evaluatedAt = opts.atText.empty() ? FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now())) : opts.atText;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // Dividing as a double keeps the fraction: 1234 microseconds give 1.234.
  r.computeTimeMs = static_cast<double>(us.count()) / 1000.0;
  return r;
}

}  // namespace lantix::whatif
