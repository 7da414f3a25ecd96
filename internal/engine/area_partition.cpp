/*
 * Groups the collectors' views of an area into connected components, then words the result as a
 * one-line summary and a JSON detail. The grouping leaves hasBackboneABR at false, so a caller
 * sets it on the components before passing them to the two builders. Those builders take the
 * consequence as plain text, and the summary picks its wording from it. Nothing here keeps state
 * between calls.
 */
#include "internal/engine/area_partition.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <numeric>

namespace lantix::engine {

namespace {

std::vector<std::string> Sorted(const RouterIDSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Walks the smaller set and looks each router up in the larger. An empty set overlaps nothing, so
// a view without routers ends up as a component of its own.
bool Overlap(const RouterIDSet& a, const RouterIDSet& b) {
  const RouterIDSet& small = a.size() <= b.size() ? a : b;
  const RouterIDSet& large = a.size() <= b.size() ? b : a;
  for (const auto& r : small)
    if (large.contains(r)) return true;
  return false;
}

}  // namespace

std::vector<partitionComponent> overlapComponents(
    const std::map<std::string, std::shared_ptr<const areaCollectorView>>& views,
    const std::map<std::string, store::CollectorLiveness>& liveness) {
  std::vector<std::string> names;
  std::vector<const areaCollectorView*> vs;
  for (const auto& [name, v] : views) {  // std::map: ascending names
    names.push_back(name);
    // Borrowed pointers: `views` keeps the objects alive for the whole call, and each entry must
    // be non-null because it is dereferenced below.
    vs.push_back(v.get());
  }
  std::vector<size_t> parent(names.size());
  std::iota(parent.begin(), parent.end(), 0);
  // Follows parents to the root and points every visited entry straight at it. It is a
  // std::function because the lambda calls itself.
  std::function<size_t(size_t)> find = [&](size_t i) {
    if (parent[i] != i) parent[i] = find(parent[i]);
    return parent[i];
  };
  // Overlap is transitive here: with A{1,2}, B{2,3} and C{3,4}, A joins B and B joins C, so all
  // three share one root though A and C have no common router.
  for (size_t k = 0; k < names.size(); ++k)
    for (size_t l = k + 1; l < names.size(); ++l)
      if (Overlap(vs[k]->routerIDs, vs[l]->routerIDs) && find(k) != find(l)) parent[find(k)] = find(l);

  std::vector<partitionComponent> out;
  std::map<size_t, size_t> index;  // root -> position in out
  for (size_t k = 0; k < names.size(); ++k) {
    size_t root = find(k);
    // out.size() is the position the new component will take, so the emplace must come before
    // emplace_back; for a known root the map stays unchanged.
    auto [it, fresh] = index.emplace(root, out.size());
    if (fresh) out.emplace_back();
    auto& c = out[it->second];
    c.collectorNames.push_back(names[k]);
    auto rec = liveness.find(names[k]);
    // A collector without a liveness record still adds an empty ID, which keeps both lists aligned
    // by position.
    c.collectorIDs.push_back(rec != liveness.end() ? rec->second.ID : "");
    c.routerIDs.insert(vs[k]->routerIDs.begin(), vs[k]->routerIDs.end());
    if (vs[k]->stableSince > c.lastChange) c.lastChange = vs[k]->stableSince;
  }
  std::stable_sort(out.begin(), out.end(), [](const partitionComponent& a, const partitionComponent& b) {
    if (a.routerIDs.size() != b.routerIDs.size()) return a.routerIDs.size() > b.routerIDs.size();
    // Every component has at least one name, so front() is valid, and names are unique map keys,
    // so ties are always settled.
    return a.collectorNames.front() < b.collectorNames.front();
  });
  return out;
}

std::string formatRouterList(const RouterIDSet& routers, size_t max) {
  auto v = Sorted(routers);
  if (v.size() <= max) return fmt::format("{}", fmt::join(v, ", "));
  std::vector<std::string> head(v.begin(), v.begin() + static_cast<long>(max));
  // Six routers with max 4 give the first four in text order, then "+2 more".
  return fmt::format("{} +{} more", fmt::join(head, ", "), v.size() - max);
}

std::string buildPartitionSummary(const std::string& label, const std::string& consequence,
                                  const std::vector<partitionComponent>& components) {
  std::vector<std::string> parts;
  for (const auto& c : components) {
    const size_t n = c.routerIDs.size();
    parts.push_back(fmt::format("{} router{} ({})", n, n == 1 ? "" : "s", fmt::join(c.collectorNames, "+")));
  }
  const std::string list = fmt::format("{}", fmt::join(parts, " vs "));
  if (consequence == "isolated") {
    std::vector<std::string> islands;
    // Several components may lack a backbone ABR; each becomes its own island, cut to four
    // routers.
    for (const auto& c : components)
      if (!c.hasBackboneABR) islands.push_back(formatRouterList(c.routerIDs, 4));
    return fmt::format("Area {} partition: {} \u2014 island {} isolated from backbone", label, list,
                       fmt::join(islands, " and "));
  }
  if (consequence == "backbone_partition")
    return fmt::format(
        "Backbone area {} partition: {} \u2014 inter-area routing between the halves is broken, virtual links "
        "required (RFC 2328 \u00a715)",
        label, list);
  if (consequence == "unknown")
    return fmt::format("Area {} partition: {} \u2014 backbone not monitored, cannot determine isolation", label, list);
  // Any other consequence text ends up here.
  return fmt::format("Area {} partition: {} \u2014 backbone still bridging (degraded)", label, list);
}

nlohmann::json buildPartitionDetail(const std::string& label, const std::string& consequence,
                                    const std::vector<partitionComponent>& components) {
  nlohmann::json comps = nlohmann::json::array();
  for (const auto& c : components) {
    comps.push_back({{"collector_ids", c.collectorIDs},
                     {"collector_names", c.collectorNames},
                     {"router_ids", Sorted(c.routerIDs)},
                     {"has_backbone_abr", c.hasBackboneABR}});
  }
  return {{"area_label", label}, {"consequence", consequence}, {"components", std::move(comps)}};
}

std::string formatSilence(std::chrono::seconds d) {
  const int64_t s = d.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  // For example, 7325 gives 2h, then 125 / 60 = 2m, then 5s: "2h2m5s".
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace lantix::engine
