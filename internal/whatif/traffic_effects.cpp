/*
 * Turns the traffic estimate of an evaluation into JSON and later merges the load moved by BGP
 * into it. The list from traffic() is the input of bgp(), which reads it back into rows, so both
 * JSON conversions of TrafficShift must agree. BGP rows are appended beside the estimate's rows,
 * even for the same link, and only the deduplication at the end reduces them to one per interface
 * pair. A store outage in the estimate ends the evaluation, while other estimate errors only leave
 * the traffic list out.
 */
#include "internal/whatif/traffic_effects.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/whatif/listed.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

namespace {

bool wantsTraffic(const EvaluateOptions& o) {
  return std::find(o.compute.begin(), o.compute.end(), "traffic_estimate") != o.compute.end();
}

std::string labelOf(const paths::PerAreaData& m, const std::string& d) {
  std::string h = m.hostnameOf(d);
  return h.empty() ? m.routerIDOf(d) : h;
}

// `capacity` is in Mbit/s and must not be zero, since both loads are divided by it. With 10000, a
// load going from 4e9 to 8.2e9 bit/s gives 40 %, 82 %, a delta of 42 and "warning". Delta and risk
// come from the unrounded percentages, so 94.996 % is shown as 95 but is still "warning".
TrafficShift bgpRow(double capacity, double before, double after, double delta) {
  TrafficShift r;
  const double c = capacity * 1e6;
  const double bp = before / c * 100.0, ap = after / c * 100.0;
  r.BeforeUtilPct = round2(bp);
  r.AfterUtilPct = round2(ap);
  r.DeltaPct = round2(ap - bp);
  r.BeforeBps = before;
  r.AfterBps = after;
  r.CapacityMbps = static_cast<int64_t>(capacity);
  r.CongestionRisk = congestionRisk(ap);
  r.BgpDeltaBps = delta;
  return r;
}

}  // namespace

void addBGPTrafficRows(const EvaluationInputs& in, const bgpProjectionResult& proj, std::vector<TrafficShift>& rows) {
  if (proj.deterministicBGP.empty()) return;
  struct labels {
    std::string src, dst, srcLabel, dstLabel;
  };
  // Values from the estimate's rows come first; the interface speeds and the model before the
  // change only fill in links that have no row.
  std::unordered_map<std::string, int64_t> capacity;
  std::unordered_map<std::string, labels> label;
  for (const auto& r : rows) {
    capacity[r.LinkID] = r.CapacityMbps;
    label[r.LinkID] = labels{r.SourceDeviceID, r.DestDeviceID, r.SourceLabel, r.DestLabel};
  }
  std::unordered_map<std::string, int64_t> speed;
  if (auto ifs = in.store.ListInterfacesByAreas(in.ctx, in.scopeAreaList))
    for (const auto& i : *ifs)
      if (i.SpeedMbps) speed[i.ID] = *i.SpeedMbps;
  auto speedOf = [&](const std::optional<std::string>& id) -> int64_t {
    if (!id) return 0;
    auto it = speed.find(*id);
    return it == speed.end() ? 0 : it->second;
  };
  for (const auto& [area, g] : in.before.graphs)
    for (const auto& l : g->Links) {
      if (!proj.deterministicBGP.contains(l.ID)) continue;
      if (!capacity.contains(l.ID)) {
        int64_t s = speedOf(l.SourceInterfaceID);
        const int64_t d = speedOf(l.DestInterfaceID);
        // The slower end limits the link, and 0 means unknown: speeds 100000 and 10000 give 10000,
        // and so do 0 and 10000. With both unknown the link gets no capacity and therefore no row.
        if (d > 0 && (s == 0 || d < s)) s = d;
        if (s > 0) capacity[l.ID] = s;
      }
      if (!label.contains(l.ID))
        label[l.ID] = labels{l.SourceDeviceID, l.DestDeviceID, labelOf(in.before, l.SourceDeviceID),
                             labelOf(in.before, l.DestDeviceID)};
    }
  std::unordered_map<std::string, double> base;
  if (auto util = in.store.ListLinkUtilization(in.ctx, in.scopeAreaList))
    for (const auto& u : *util) {
      if (!proj.deterministicBGP.contains(u.LinkID)) continue;
      auto c = capacity.find(u.LinkID);
      if (c == capacity.end() || c->second <= 0) continue;
      // Percent of Mbit/s to bit/s: 30 % of 10000 is 3e9. A link without a reading starts from 0
      // below.
      base[u.LinkID] = static_cast<double>(c->second) * u.UtilizationPct * 1e6 / 100.0;
    }
  std::vector<std::string> links;
  for (const auto& [l, d] : proj.deterministicBGP) links.push_back(l);
  // Appending in ID order lets the stable sort at the end leave ties between these links in a
  // fixed order.
  std::sort(links.begin(), links.end());
  for (const auto& l : links) {
    const double delta = proj.deterministicBGP.at(l);
    auto c = capacity.find(l);
    if (c == capacity.end() || c->second <= 0) continue;
    const double before = base.contains(l) ? base[l] : 0.0;
    // A load cannot fall below zero, but BgpDeltaBps keeps the full delta: 1e9 with a delta of
    // -1.5e9 ends at 0 and still reports -1.5e9.
    const double after = std::max(0.0, before + delta);
    TrafficShift r = bgpRow(static_cast<double>(c->second), before, after, delta);
    r.LinkID = l;
    const labels& lb = label[l];
    r.SourceDeviceID = lb.src;
    r.DestDeviceID = lb.dst;
    r.SourceLabel = lb.srcLabel;
    r.DestLabel = lb.dstLabel;
    rows.push_back(std::move(r));
  }
  for (const auto& s : proj.peeringShifts) {
    // A peering interface without a capacity is counted as 10000 Mbit/s, which avoids a division
    // by zero and also appears as the row's capacity.
    const double cap = s.CapacityMbps == 0 ? 10000.0 : static_cast<double>(s.CapacityMbps);
    TrafficShift r = bgpRow(cap, s.BeforeBps, s.BeforeBps + s.DeltaBps, s.DeltaBps);
    r.LinkID = s.InterfaceID;
    r.SourceDeviceID = s.DeviceID;
    r.SourceLabel = s.DeviceLabel;
    r.DestLabel = "AS" + std::to_string(s.PeerAS) + " " + s.PeerIP + " (eBGP)";
    rows.push_back(std::move(r));
  }
  // Orders by bit/s moved, not by percent, and includes the estimate's rows: 2e9 on a 100000
  // Mbit/s link (2 points) comes before 1e9 on a 10000 one (10 points).
  std::stable_sort(rows.begin(), rows.end(), [](const TrafficShift& a, const TrafficShift& b) {
    return std::abs(a.AfterBps - a.BeforeBps) > std::abs(b.AfterBps - b.BeforeBps);
  });
}

std::expected<std::optional<json>, EffectsFailure> TrafficEffectsEvaluator::traffic(const EvaluationInputs& in) {
  auto rows = computeTrafficEstimate(in.ctx, in.store, in.beforeCtx, in.afterCtx, in.failed, in.affected,
                                     in.scopeAreaList, in.options.trafficProfile, in.options.at, in.hypLinks,
                                     in.options.workers);
  if (!rows && store::IsOutage(rows.error()))
    return std::unexpected(EffectsFailure{500, "estimate traffic for simulation", rows.error()});
  // No value means the estimate failed; an empty array means it ran and no row came out.
  if (!rows) {
    log_.Warn("traffic estimation failed, returning partial results", {logging::Err(rows.error())});
    return std::nullopt;
  }
  json a = json::array();
  for (const auto& r : *rows) a.push_back(json(r));
  return a;
}

std::expected<EvaluationEffects, EffectsFailure> TrafficEffectsEvaluator::bgp(const EvaluationInputs& in,
                                                                              const std::vector<IsolatedDevice>& isolated,
                                                                              std::optional<json> traffic) {
  auto b = evaluateBGPEffects(in, log_);
  if (!b) return std::unexpected(std::move(b.error()));
  std::vector<TrafficShift> rows;
  if (traffic)
    for (const auto& j : *traffic) rows.push_back(j.get<TrafficShift>());
  const bool include = in.options.includeBGP.value_or(true);
  // The store reads behind the BGP rows are given no time, so these rows are added only when the
  // evaluation asks for none.
  const bool live = in.options.at == Time{};
  if (include && b->evaluable && live && wantsTraffic(in.options) && (b->shifts || !b->hotPotato.empty())) {
    // A failed projection is dropped without an error, and the estimate's rows go on alone.
    if (auto proj = projectBGPTraffic(in.ctx, in.store, in.afterCtx, b->shifts ? &*b->shifts : nullptr,
                                      b->hotPotato, in.scopeAreaList))
      addBGPTrafficRows(in, *proj, rows);
  }
  std::optional<json> out;
  ListedJSON listed;
  if (!rows.empty()) {
    std::set<std::string> iso;
    for (const auto& d : isolated) iso.insert(d.DeviceID);
    std::unordered_map<std::string, std::pair<std::string, std::string>> ifaces;
    for (const auto& [area, g] : in.before.graphs)
      for (const auto& l : g->Links)
        if (l.SourceInterfaceID || l.DestInterfaceID)
          ifaces[l.ID] = {l.SourceInterfaceID.value_or(""), l.DestInterfaceID.value_or("")};
    // Merging comes before listWithin, so that it sees one row per interface pair.
    rows = deduplicateTrafficShifts(std::move(rows), iso, ifaces);
    listed = listWithin(rows);
    out = std::move(listed.list);
  }
  auto e = toEvaluationEffects(std::move(*b), std::move(out));
  e.trafficShiftsTotal = listed.total;
  e.trafficShiftsTruncated = listed.truncated;
  return e;
}

}  // namespace lantix::whatif
