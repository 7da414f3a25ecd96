#include "internal/whatif/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/charge_thread.h"
#include "internal/paths/paths.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/base/work_pool.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

void to_json(json& j, const FailureAssessmentRow& v) {
  j = json{{"entity_type", v.EntityType},
           {"entity_id", v.EntityID},
           {"entity_label", v.EntityLabel},
           {"unreachable_devices", v.UnreachableDevices}};
  if (!v.UnreachableDeviceLabels.empty()) {
    j["unreachable_device_labels"] = v.UnreachableDeviceLabels;
    j["unreachable_device_labels_truncated"] = v.UnreachableDeviceLabelsTruncated;
  }
}

namespace {

bool rankedBefore(const FailureAssessmentRow& a, const FailureAssessmentRow& b) {
  if (a.UnreachableDevices != b.UnreachableDevices) return a.UnreachableDevices > b.UnreachableDevices;
  return std::tie(a.EntityLabel, a.EntityID) < std::tie(b.EntityLabel, b.EntityID);
}

}  // namespace

std::vector<FailureAssessmentRow> rankRows(std::vector<FailureAssessmentRow> rows) {
  std::erase_if(rows, [](const FailureAssessmentRow& r) { return r.UnreachableDevices <= 0; });
  std::sort(rows.begin(), rows.end(), rankedBefore);
  return rows;
}

namespace {

// The undirected graph of every routed area with one depth-first search over it.
// Devices are numbered in ascending ID order and neighbours visited in that order,
// so every answer is independent of hashing and of the order areas are listed in.
struct cutGraph {
  std::vector<std::string> ids;
  std::vector<char> collector;
  std::vector<std::vector<int>> adj;  // distinct neighbours, ascending
  // Search results: preorder number, low-link, parent, subtree size, the preorder
  // sequence, the component (its root) of each device and component sizes.
  std::vector<int> disc, low, parent, size, order, comp;
  std::unordered_map<int, int> compSize;
  int baseline = -1;  // root of the largest component
  // Collectors among the first i devices of the preorder.
  std::vector<int> collectorsBefore;

  int indexOf(const std::string& id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? static_cast<int>(it - ids.begin()) : -1;
  }
  // The non-collector devices of preorder range [a, b).
  int64_t countRange(int a, int b) const { return (b - a) - (collectorsBefore[b] - collectorsBefore[a]); }
};

cutGraph buildCutGraph(const paths::PerAreaData& m) {
  cutGraph g;
  std::unordered_set<std::string> coll;
  for (const auto& [area, tg] : m.graphs) {
    for (const auto& d : tg->Devices) {
      g.ids.push_back(d.ID);
      if (d.IsCollector) coll.insert(d.ID);
    }
    for (const auto& l : tg->Links) {
      if (l.State != "up" || l.SourceDeviceID.empty() || l.DestDeviceID.empty()) continue;
      g.ids.push_back(l.SourceDeviceID);
      g.ids.push_back(l.DestDeviceID);
    }
  }
  std::sort(g.ids.begin(), g.ids.end());
  g.ids.erase(std::unique(g.ids.begin(), g.ids.end()), g.ids.end());
  const int n = static_cast<int>(g.ids.size());
  g.collector.assign(n, 0);
  for (int i = 0; i < n; ++i) g.collector[i] = coll.contains(g.ids[i]);
  g.adj.assign(n, {});
  for (const auto& [area, tg] : m.graphs) {
    for (const auto& l : tg->Links) {
      if (l.State != "up") continue;
      const int s = g.indexOf(l.SourceDeviceID), d = g.indexOf(l.DestDeviceID);
      if (s < 0 || d < 0 || s == d) continue;
      g.adj[s].push_back(d);
      g.adj[d].push_back(s);
    }
  }
  for (auto& a : g.adj) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
  }

  g.disc.assign(n, -1);
  g.low.assign(n, 0);
  g.parent.assign(n, -1);
  g.size.assign(n, 1);
  g.comp.assign(n, -1);
  g.order.reserve(n);
  struct frame {
    int node;
    size_t next;
  };
  std::vector<frame> stack;
  int counter = 0;
  for (int r = 0; r < n; ++r) {
    if (g.disc[r] >= 0) continue;
    g.disc[r] = g.low[r] = counter++;
    g.order.push_back(r);
    g.comp[r] = r;
    stack.push_back({r, 0});
    while (!stack.empty()) {
      frame& f = stack.back();
      const int u = f.node;
      if (f.next < g.adj[u].size()) {
        const int w = g.adj[u][f.next++];
        if (g.disc[w] >= 0) {
          if (w != g.parent[u]) g.low[u] = std::min(g.low[u], g.disc[w]);
          continue;
        }
        g.disc[w] = g.low[w] = counter++;
        g.order.push_back(w);
        g.parent[w] = u;
        g.comp[w] = r;
        stack.push_back({w, 0});
        continue;
      }
      stack.pop_back();
      if (!stack.empty()) {
        const int p = stack.back().node;
        g.low[p] = std::min(g.low[p], g.low[u]);
        g.size[p] += g.size[u];
      }
    }
    g.compSize[r] = g.size[r];
    if (g.baseline < 0 || g.size[r] > g.compSize[g.baseline]) g.baseline = r;
  }
  g.collectorsBefore.assign(n + 1, 0);
  for (int i = 0; i < n; ++i) g.collectorsBefore[i + 1] = g.collectorsBefore[i] + g.collector[g.order[i]];
  return g;
}

// Every device's label once, and each device's place among them in ascending order:
// a row's labels are then the smallest places among its cut-off devices, found without
// a text per device of the cut.
struct labelTable {
  std::vector<std::string> sorted;  // ascending
  std::vector<int> rank;            // device index -> its label's place in `sorted`
};

labelTable buildLabels(const paths::PerAreaData& m, const cutGraph& g) {
  labelTable t;
  const int n = static_cast<int>(g.ids.size());
  std::vector<std::string> labels(n);
  for (int i = 0; i < n; ++i) labels[i] = paths::resolveLabel(m, g.ids[i]);
  std::vector<int> by(n);
  for (int i = 0; i < n; ++i) by[i] = i;
  std::sort(by.begin(), by.end(), [&](int a, int b) { return labels[a] < labels[b]; });
  t.rank.assign(n, 0);
  t.sorted.reserve(n);
  for (int k = 0; k < n; ++k) {
    t.rank[by[k]] = k;
    t.sorted.push_back(std::move(labels[by[k]]));
  }
  return t;
}

// The labels of the cut-off devices, ascending, the first within the list bound (each
// weighed as its JSON text: quoted, with a separator). Devices of equal labels give
// the same texts whichever of them is taken, so this is the sorted list of all their
// labels, cut.
std::vector<std::string> labelsOf(const labelTable& t, const cutGraph& g, const std::vector<std::pair<int, int>>& ranges,
                                  int skip, bool* truncated) {
  const ListBound bound;
  std::vector<int> places;
  for (auto [a, b] : ranges)
    for (int i = a; i < b; ++i) {
      const int v = g.order[i];
      if (v == skip || g.collector[v]) continue;
      places.push_back(t.rank[v]);
    }
  const size_t total = places.size();
  if (places.size() > bound.items) {
    std::nth_element(places.begin(), places.begin() + static_cast<ptrdiff_t>(bound.items), places.end());
    places.resize(bound.items);
  }
  std::sort(places.begin(), places.end());
  std::vector<std::string> out;
  size_t bytes = 0;
  for (int p : places) {
    const std::string& l = t.sorted[p];
    if (bytes + l.size() + 3 > bound.bytes) break;
    bytes += l.size() + 3;
    out.push_back(l);
  }
  *truncated = out.size() < total;
  return out;
}

// One row per item, in item order; `fn(item, labels)` gives an item's row, with its
// cut-off labels only when `labels` is given.
template <class Item, class Fn>
std::vector<FailureAssessmentRow> pooled(const Context& ctx, const std::vector<Item>& items, Fn&& fn,
                                         const labelTable* labels, size_t workers) {
  auto slots = runChunked<std::vector<FailureAssessmentRow>>(
      ctx, items.size(),
      [&](size_t b, size_t e) {
        std::vector<FailureAssessmentRow> part;
        part.reserve(e - b);
        // One cut per item over the whole network: the walk ends with its request.
        for (size_t i = b; i < e && !ctx.Done(); ++i) part.push_back(fn(items[i], labels));
        return part;
      },
      workers);
  std::vector<FailureAssessmentRow> rows;
  rows.reserve(items.size());
  for (auto& s : slots)
    for (auto& r : s) rows.push_back(std::move(r));
  return rows;
}

// The rows ranked from their counts alone; the labels are built only for the rows
// the answer lists, a block at a time in rank order until the bound is met, so what
// is held follows the answer's bound and not the number of rows.
template <class Item, class Fn>
RankedAssessment rankedBounded(const Context& ctx, const paths::PerAreaData& m, const cutGraph& g,
                               const std::vector<Item>& items, Fn&& fn, size_t workers, ListBound bound) {
  RankedAssessment out;
  std::vector<FailureAssessmentRow> rows = pooled(ctx, items, fn, nullptr, workers);
  std::vector<size_t> order;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].UnreachableDevices > 0) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rankedBefore(rows[a], rows[b]); });
  out.total = order.size();
  if (order.empty() || bound.items == 0) {
    out.truncated = out.total > 0;
    return out;
  }
  rows.clear();
  rows.shrink_to_fit();
  const labelTable labels = buildLabels(m, g);
  const size_t block = std::max<size_t>(16, 4 * (workers == 0 ? processorCount() : workers));
  size_t bytes = 0;
  bool full = false;
  for (size_t start = 0; start < order.size() && !full && !ctx.Done(); start += block) {
    const size_t n = std::min({block, order.size() - start, bound.items - out.results.size()});
    auto parts = runChunked<std::vector<std::string>>(
        ctx, n,
        [&](size_t b, size_t e) {
          std::vector<std::string> texts;
          for (size_t k = b; k < e; ++k) texts.push_back(EncodeAnswerRecord(json(fn(items[order[start + k]], &labels))));
          return texts;
        },
        workers);
    for (auto& part : parts)
      for (auto& text : part) {
        if (full) break;
        if (out.results.size() >= bound.items || bytes + text.size() > bound.bytes) {
          full = true;
          break;
        }
        bytes += text.size();
        out.results.push_back(std::move(text));
      }
    if (out.results.size() >= bound.items) full = true;
  }
  out.truncated = out.results.size() < out.total;
  return out;
}

}  // namespace

namespace {

// The link assessment's graph, its links and the row of one link, handed to `body`.
template <class Body>
auto withLinks(const paths::PerAreaData& m, Body&& body) {
  const cutGraph g = buildCutGraph(m);
  struct assessed {
    std::string id;
    int src, dst;
  };
  std::vector<assessed> links;
  std::unordered_set<std::string> taken;
  // Up links per device pair and area: two in one area are parallel links.
  std::unordered_map<uint64_t, std::unordered_map<std::string, int>> per_area;
  auto pair_key = [&](int a, int b) {
    if (a > b) std::swap(a, b);
    return static_cast<uint64_t>(a) * g.ids.size() + static_cast<uint64_t>(b);
  };
  for (const auto& [area, tg] : m.graphs) {
    for (const auto& l : tg->Links) {
      if (l.State != "up") continue;
      const int s = g.indexOf(l.SourceDeviceID), d = g.indexOf(l.DestDeviceID);
      if (s < 0 || d < 0 || s == d || g.collector[s] || g.collector[d]) continue;
      if (!taken.insert(l.ID).second) continue;
      links.push_back({l.ID, s, d});
      ++per_area[pair_key(s, d)][l.AreaID.empty() ? area : l.AreaID];
    }
  }
  std::unordered_set<uint64_t> parallel;
  for (const auto& [k, areas] : per_area)
    for (const auto& [a, n] : areas)
      if (n >= 2) parallel.insert(k);

  auto row = [&](const assessed& l, const labelTable* labels) {
    FailureAssessmentRow r;
    r.EntityType = "link";
    r.EntityID = l.id;
    r.EntityLabel = paths::resolveLabel(m, g.ids[l.src]) + " <-> " + paths::resolveLabel(m, g.ids[l.dst]);
    if (parallel.contains(pair_key(l.src, l.dst))) return r;
    // A bridge is a tree edge whose child cannot reach above it.
    int child = -1;
    if (g.parent[l.src] == l.dst) child = l.src;
    if (g.parent[l.dst] == l.src) child = l.dst;
    if (child < 0 || g.low[child] <= g.disc[g.parent[child]]) return r;
    const int root = g.comp[child];
    const int c0 = g.disc[child], c1 = c0 + g.size[child];
    const int r0 = g.disc[root], r1 = r0 + g.compSize.at(root);
    const int sub = g.size[child], rest = g.compSize.at(root) - sub;
    const int a_size = child == l.src ? sub : rest, b_size = child == l.src ? rest : sub;
    // The source's side when strictly smaller, else the destination's.
    const bool child_side = (a_size < b_size) == (child == l.src);
    std::vector<std::pair<int, int>> ranges;
    if (child_side)
      ranges = {{c0, c1}};
    else
      ranges = {{r0, c0}, {c1, r1}};
    for (auto [a, b] : ranges) r.UnreachableDevices += g.countRange(a, b);
    if (labels != nullptr) r.UnreachableDeviceLabels = labelsOf(*labels, g, ranges, -1, &r.UnreachableDeviceLabelsTruncated);
    return r;
  };
  return body(g, links, row);
}

// The router assessment's graph, its routers and the row of one router.
template <class Body>
auto withNodes(const paths::PerAreaData& m, Body&& body) {
  const cutGraph g = buildCutGraph(m);
  std::vector<int> nodes;
  for (int i = 0; i < static_cast<int>(g.ids.size()); ++i)
    if (!g.collector[i]) nodes.push_back(i);
  const int B = g.baseline;
  const int b_size = B < 0 ? 0 : g.compSize.at(B);
  // The largest component other than the baseline.
  int other_max = 0;
  for (const auto& [root, n] : g.compSize)
    if (root != B) other_max = std::max(other_max, n);

  auto row = [&](int d, const labelTable* labels) {
    FailureAssessmentRow r;
    r.EntityType = "node";
    r.EntityID = g.ids[d];
    r.EntityLabel = paths::resolveLabel(m, g.ids[d]);
    if (B < 0 || g.comp[d] != B) return r;
    const int r0 = g.disc[B], r1 = r0 + b_size;
    const int d0 = g.disc[d], d1 = d0 + g.size[d];
    // The parts d leaves: each child subtree that cannot reach above d (every child
    // when d is the search root), and the rest of the component (with the children
    // that can) unless d is the root.
    std::vector<std::pair<int, int>> splits;  // child subtree ranges
    int separated = 0;
    for (int w : g.adj[d]) {
      if (g.parent[w] != d) continue;
      if (g.parent[d] < 0 || g.low[w] >= g.disc[d]) {
        splits.push_back({g.disc[w], g.disc[w] + g.size[w]});
        separated += g.size[w];
      }
    }
    const int rest = b_size - 1 - separated;
    // The largest remaining part: the rest first, then the split-off parts in search order.
    int best = -1;  // -1: the rest
    int best_size = rest;
    for (size_t i = 0; i < splits.size(); ++i) {
      const int sz = splits[i].second - splits[i].first;
      if (sz > best_size) {
        best = static_cast<int>(i);
        best_size = sz;
      }
    }
    std::vector<std::pair<int, int>> cut;
    if (best_size < other_max) {
      // Another component is now the largest: all of the former one is cut off.
      cut = {{r0, r1}};
    } else if (best < 0) {
      cut = splits;
    } else {
      cut = {{r0, d0}, {d1, r1}};
      for (size_t i = 0; i < splits.size(); ++i)
        if (static_cast<int>(i) != best) cut.push_back(splits[i]);
      // Children of d that reach above it stay with the rest.
      for (int w : g.adj[d])
        if (g.parent[w] == d && g.parent[d] >= 0 && g.low[w] < g.disc[d])
          cut.push_back({g.disc[w], g.disc[w] + g.size[w]});
    }
    for (auto [a, b] : cut) r.UnreachableDevices += g.countRange(a, b);
    // The failed router itself is not cut off.
    for (auto [a, b] : cut)
      if (d0 >= a && d0 < b) r.UnreachableDevices -= 1;
    if (labels != nullptr) r.UnreachableDeviceLabels = labelsOf(*labels, g, cut, d, &r.UnreachableDeviceLabelsTruncated);
    return r;
  };
  return body(g, nodes, row);
}

}  // namespace

std::vector<FailureAssessmentRow> assessAllLinks(const paths::PerAreaData& m, size_t workers, const Context& ctx) {
  return withLinks(m, [&](const cutGraph& g, const auto& links, const auto& row) {
    const labelTable labels = buildLabels(m, g);
    return pooled(ctx, links, row, &labels, workers);
  });
}

std::vector<FailureAssessmentRow> assessAllNodes(const paths::PerAreaData& m, size_t workers, const Context& ctx) {
  return withNodes(m, [&](const cutGraph& g, const auto& nodes, const auto& row) {
    const labelTable labels = buildLabels(m, g);
    return pooled(ctx, nodes, row, &labels, workers);
  });
}

RankedAssessment assessAllLinksRanked(const paths::PerAreaData& m, size_t workers, ListBound bound,
                                      const Context& ctx) {
  return withLinks(m, [&](const cutGraph& g, const auto& links, const auto& row) {
    return rankedBounded(ctx, m, g, links, row, workers, bound);
  });
}

RankedAssessment assessAllNodesRanked(const paths::PerAreaData& m, size_t workers, ListBound bound,
                                      const Context& ctx) {
  return withNodes(m, [&](const cutGraph& g, const auto& nodes, const auto& row) {
    return rankedBounded(ctx, m, g, nodes, row, workers, bound);
  });
}

RankedAssessment listRanked(const std::vector<FailureAssessmentRow>& ranked, ListBound bound) {
  RankedAssessment out;
  out.total = ranked.size();
  size_t bytes = 0;
  for (const auto& r : ranked) {
    if (out.results.size() >= bound.items) break;
    std::string text = EncodeAnswerRecord(json(r));
    if (bytes + text.size() > bound.bytes) break;
    bytes += text.size();
    out.results.push_back(std::move(text));
  }
  out.truncated = out.results.size() < out.total;
  return out;
}


namespace {
// A failed step as the server's own fault (never the caller's not-found), keeping an
// outage's code so that work cut short by time or the database is answered as such.
Error ServerFault(std::string_view phrase, const Error& err) {
  return Error(store::IsOutage(err) ? err.code() : Code::kInternal, fmt::format("{}: {}", phrase, err.message()));
}
}  // namespace

Result<BGPPeerAssessment> assessAllBGPPeers(const Context& ctx, store::Store& st, const std::string& pi_id, Time at,
                                            size_t workers) {
  BGPPeerAssessment out;
  auto pi = st.GetProtocolInstance(ctx, pi_id);
  if (!pi && (pi.error().Is(Code::kInvalid) || store::NamesNothing(pi.error())))
    return Fail(Code::kNotFound, fmt::format("protocol instance not found: {}", pi_id));
  if (!pi && pi.error().Is(Code::kNotFound))
    return Fail(Code::kNotFound, fmt::format("protocol instance not found: {}", pi_id));
  if (!pi) return std::unexpected(ServerFault("get protocol instance", pi.error()));
  auto rd = st.GetRoutingDomain(ctx, pi->RoutingDomainID);
  if (!rd && rd.error().Is(Code::kNotFound))
    return Fail(Code::kNotFound, fmt::format("routing domain not found: {}", pi->RoutingDomainID));
  if (!rd) return std::unexpected(ServerFault("get routing domain", rd.error()));
  const std::string as_id = rd->ASID;
  const bool live = at == Time{};
  if (!live) {
    auto full = st.BGPHasFullRIBHistoryAt(ctx, {as_id}, at);
    if (!full) return std::unexpected(ServerFault("full-rib history capability check", full.error()));
    if (!*full) {
      out.notice = kBatchBGPNotice;
      return out;
    }
  }
  store::BGPPeerFilter f;
  f.ASID = as_id;
  auto peers = live ? st.ListBGPPeers(ctx, store::PaginationParams{10000, 0}, f) : st.ListBGPPeersAt(ctx, f, 10000, 0, at);
  if (!peers) return std::unexpected(ServerFault("list bgp peers", peers.error()));
  const auto& list = peers->first;
  // Every session is failed on its own, all of them over one walk of the pages of
  // their routers' received paths (each page read once for all of them, re-selected on
  // the request's workers).
  std::optional<WorkerShare> within;
  if (workers > 0) within.emplace(workers);
  auto counts = CountUnreachableOfEachPeer(ctx, st, list, at);
  if (!counts) return std::unexpected(ServerFault("simulate failure of every bgp peer", counts.error()));
  std::vector<FailureAssessmentRow> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    FailureAssessmentRow r;
    r.EntityType = "bgp_peer";
    r.EntityID = p.ID;
    r.EntityLabel = fmt::format("{} (AS {})", p.PeerIP, p.PeerAS);
    r.UnreachableDevices = (*counts)[i];
    rows.push_back(std::move(r));
  }
  out.rows = rankRows(std::move(rows));
  return out;
}

}  // namespace lantix::whatif
