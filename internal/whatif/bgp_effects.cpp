/*
 * Finds the BGP sessions that a set of changes takes down, simulates their loss and packs the
 * outcome for the answer. evaluateBGPEffects gathers sessions from the mutations into one list for
 * SimulatePeerFailure, then has detectHotPotatoShifts compare the contexts before and after the
 * change. An `at` equal to Time{} reads live state; any other instant reads history and needs
 * full-RIB history for the scope. toEvaluationEffects then consumes that typed result, and
 * BGPEffectsEvaluator::bgp chains the two.
 */
#include "internal/whatif/bgp_effects.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/whatif/listed.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

std::expected<BGPEffects, EffectsFailure> evaluateBGPEffects(const EvaluationInputs& in, const logging::Logger& log) {
  BGPEffects out;
  const Context& ctx = in.ctx;
  store::Store& st = in.store;
  const Time at = in.options.at;
  const bool live = at == Time{};
  const bool include = in.options.includeBGP.value_or(true);
  if (include) {
    auto ids = st.ListASIDsByAreaIDs(ctx, in.scopeAreaList);
    // An outage has to end the evaluation here: the warning below leaves asIDs empty, which later
    // turns hot-potato detection off.
    if (!ids && store::IsOutage(ids.error()))
      return std::unexpected(EffectsFailure{500, "resolve AS scope for BGP evaluation", ids.error()});
    if (!ids)
      log.Warn("failed to resolve AS scope for BGP evaluation", {logging::Err(ids.error())});
    else
      out.asIDs = std::move(*ids);
  }
  // For a past instant this stays false when BGP is not included, when the scope has no AS, or
  // when the history check fails with anything but an outage.
  bool evaluable = live;
  if (!live && include && !out.asIDs.empty()) {
    auto full = st.BGPHasFullRIBHistoryAt(ctx, out.asIDs, at);
    if (!full && store::IsOutage(full.error()))
      return std::unexpected(EffectsFailure{500, "full-RIB history capability check", full.error()});
    if (!full)
      log.Warn("full-RIB history capability check failed", {logging::Err(full.error())});
    else
      evaluable = *full;
  }
  out.evaluable = evaluable;

  std::vector<store::BGPPeer> failed;
  std::unordered_set<std::string> seen;  // a session failed twice counts once
  // The key has the same form as sessionKey in bgp_shift.cpp. The first copy wins and mutation
  // order is kept, which matters because a pair carried by several failed sessions of one AS is
  // credited to the first of them.
  auto add = [&](store::BGPPeer p) {
    const std::string key = p.ID.empty() ? p.DeviceID + "|" + p.PeerIP + "|" + p.AddressFamily : p.ID;
    if (seen.insert(key).second) failed.push_back(std::move(p));
  };
  for (size_t i = 0; i < in.mutations.size(); ++i) {
    const auto& m = in.mutations[i];
    // A peer named outright is simulated even when includeBGP is false; that option only gates the
    // sessions of failed routers and the hot-potato step.
    if (m.Type == kPeerFailure) {
      if (!evaluable) {
        out.skipped.push_back(SkippedMutation{
            static_cast<int64_t>(i), m.Type,
            "BGP peer-failure not evaluated at this time — no full-RIB history (history_mode='full') recorded for "
            "the scope"});
        continue;
      }
      const std::string not_found = "bgp peer not found: " + m.PeerID;
      if (live) {
        auto p = st.GetBGPPeer(ctx, m.PeerID);
        // An ID the store rejects as invalid is answered like an unknown one, with 404. Any other
        // error is a 500, since a named peer cannot be left out with a mere warning.
        if (!p && (store::NamesNothing(p.error()) || p.error().Is(Code::kInvalid)))
          return std::unexpected(EffectsFailure{404, not_found, std::nullopt});
        if (!p) return std::unexpected(EffectsFailure{500, "get bgp peer for simulation", p.error()});
        add(std::move(*p));
      } else {
        auto p = st.GetBGPPeerAt(ctx, m.PeerID, at);
        if (!p && (store::NamesNothing(p.error()) || p.error().Is(Code::kInvalid)))
          return std::unexpected(EffectsFailure{404, not_found, std::nullopt});
        if (!p) return std::unexpected(EffectsFailure{500, "get bgp peer for simulation", p.error()});
        // The historical read can succeed and still hold no session, which skips this mutation
        // instead of failing the evaluation.
        if (!*p) {
          out.skipped.push_back(
              SkippedMutation{static_cast<int64_t>(i), m.Type, "BGP peer had no recorded session at this time"});
          continue;
        }
        add(std::move(**p));
      }
    } else if (m.Type == kNodeFailure && include && evaluable) {
      store::BGPPeerFilter f;
      f.DeviceID = m.DeviceID;
      auto peers = live ? st.ListBGPPeers(ctx, store::PaginationParams{1000, 0}, f)
                        : st.ListBGPPeersAt(ctx, f, 1000, 0, at);
      if (!peers && store::IsOutage(peers.error()))
        return std::unexpected(EffectsFailure{500, "list BGP peers on failed node", peers.error()});
      if (!peers) {
        log.Warn("failed to list BGP peers on failed node, skipping BGP impact",
                 {logging::String("device_id", m.DeviceID), logging::Err(peers.error())});
        // Only this router's sessions are left out; the remaining mutations are still evaluated.
        continue;
      }
      for (auto& p : peers->first) add(std::move(p));
    }
  }
  if (!failed.empty()) {
    // All sessions fail in one call, so that no prefix is moved to a session that is failing too.
    // Simulated one by one, two failed sessions could each be picked as the other's replacement.
    auto r = SimulatePeerFailure(ctx, st, failed, at);
    if (!r) return std::unexpected(EffectsFailure{500, "simulate bgp peer failure", r.error()});
    out.shifts = std::move(*r);
  }
  // Router failures that could not be evaluated add no skipped entry, so this notice is what
  // reports them. With BGP not included, it appears only if a named peer was skipped.
  if (!evaluable && (include || !out.skipped.empty())) out.notices.push_back(kBGPNotice);
  if (include && evaluable && !out.asIDs.empty()) {
    auto hp = detectHotPotatoShifts(ctx, st, in.beforeCtx, in.afterCtx, out.asIDs, at);
    // Only a fault of the data leaves the shifts out; work cut short by time or an
    // outage fails the evaluation, which the answer could not tell from "no shifts".
    if (!hp && store::IsOutage(hp.error()))
      return std::unexpected(EffectsFailure{500, "detect hot-potato shifts", hp.error()});
    if (!hp)
      log.Warn("hot-potato detection failed, returning partial results", {logging::Err(hp.error())});
    else
      out.hotPotato = std::move(*hp);
  }
  return out;
}

EvaluationEffects toEvaluationEffects(BGPEffects&& b, std::optional<json> traffic) {
  EvaluationEffects e;
  // The count is taken before the next line moves the rows away.
  if (traffic) e.trafficShiftsTotal = traffic->size();
  e.trafficShifts = std::move(traffic);
  if (b.shifts) e.bgpShifts = json(*b.shifts);
  if (!b.hotPotato.empty()) {
    auto listed = listWithin(b.hotPotato);
    e.hotPotatoShifts = std::move(listed.list);
    e.hotPotatoShiftsTotal = listed.total;
    e.hotPotatoShiftsTruncated = listed.truncated;
  }
  e.skipped = std::move(b.skipped);
  e.notices = std::move(b.notices);
  return e;
}

std::expected<EvaluationEffects, EffectsFailure> BGPEffectsEvaluator::bgp(const EvaluationInputs& in,
                                                                          const std::vector<IsolatedDevice>&,
                                                                          std::optional<json> traffic) {
  auto b = evaluateBGPEffects(in, log_);
  if (!b) return std::unexpected(std::move(b.error()));
  return toEvaluationEffects(std::move(*b), std::move(traffic));
}

}  // namespace lantix::whatif
