// The local repair computation.
//
// Distances "before" are those of the full adjacency G; "after" those of G', which
// is G without the failed resource (every edge carrying the failed link ID, or
// every edge into or out of the failed neighbour F).
//
//  1. Refusals, in this order: source and destination distinct and non-empty;
//     exactly one failure given; every edge with a cost in 1..16777215 and a link
//     ID; source and destination nodes of the graph; the failure local to the
//     source (one of its edges carries the link ID or leads to the neighbour).
//  2. Statuses, in this order: the failed neighbour is the destination
//     ("destination_failed"); the destination is unreachable in G
//     ("unreachable_before_failure"); no shortest path of G from the source to the
//     destination uses the failed resource ("failure_not_on_primary_paths": an edge
//     u->v of cost c lies on one when d(S,u) + c + d(v,D) = d(S,D), and F does when
//     d(S,F) + d(F,D) = d(S,D)); the destination is unreachable in G'
//     ("no_post_failure_path"). Otherwise "computed".
//  3. The repair path is the shortest path of G' from the source, with the
//     tie-breaking of DijkstraFull; its cost is the post-failure distance.
//  4. Loop-free alternates (RFC 5286) are the source's neighbours N over an edge that
//     survives the failure with d(N,D) < d(N,S) + d(S,D) (they do not send the
//     traffic back through the source), and for a neighbour failure also
//     d(N,D) < d(N,F) + d(F,D) (nor through F); all distances in G, as the
//     routers hold them before they converge.
//  5. Segments: the source itself knows the failure and sends the packet over the
//     first link of the repair path; every router after it still forwards on the
//     shortest paths of G. From the current router X (first the second router of
//     the path) the segment list ends as soon as no shortest path of G from X to
//     the destination uses the failed resource (the destination, bound on its own
//     by the caller, takes the packet there). Otherwise it gets a node segment to
//     the farthest router Y further along the path such that no shortest path of G
//     from X to Y uses the failed resource, and continues from Y; when there is no
//     such Y, an adjacency segment over the path's next link, and continues from
//     the next router. A node segment then costs exactly its stretch of the path
//     (every failure-free shortest path of G is one of G'), so the packet follows
//     a post-failure shortest path of the same total cost.

#include "internal/topology/spf/repair.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/topology/spf/search.h"

namespace lantix::topology::spf {

using detail::kUnreached;
using detail::Search;

void to_json(nlohmann::ordered_json& j, const RepairSegment& v) {
  j = nlohmann::ordered_json::object();
  j["kind"] = v.Kind;
  j["node_id"] = v.NodeID;
  if (!v.LinkID.empty()) j["link_id"] = v.LinkID;
  if (!v.Target.empty()) j["target"] = v.Target;
}

void to_json(nlohmann::ordered_json& j, const RepairPath& v) {
  auto list = [](const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(item);
    return a;
  };
  j = nlohmann::ordered_json::object();
  j["source"] = v.Source;
  j["destination"] = v.Destination;
  j["status"] = v.Status;
  j["cost"] = v.Cost;
  j["nodes"] = list(v.Nodes);
  j["links"] = list(v.Links);
  j["segments"] = list(v.Segments);
  j["lfa_neighbors"] = list(v.LFANeighbors);
}

namespace {

bool Reached(int64_t d) { return d != kUnreached; }

}  // namespace

lantix::Result<RepairPath> ComputeLocalRepair(const Adjacency& adjacency, std::string_view source,
                                              std::string_view destination,
                                              std::string_view failed_link_id,
                                              std::string_view failed_neighbor_id) {
  if (source.empty() || destination.empty() || source == destination) {
    return Fail(Code::kInvalid, "distinct source and destination required");
  }
  if (failed_link_id.empty() == failed_neighbor_id.empty()) {
    return Fail(Code::kInvalid, "exactly one failed link or neighbor required");
  }
  for (const auto& [id, edges] : adjacency) {
    for (const Edge& e : edges) {
      if (e.Cost < 1 || e.Cost > kMaxMetric || e.LinkID.empty()) {
        return Fail(Code::kInvalid, "positive bounded metrics and link IDs required");
      }
    }
  }
  const Graph g(adjacency);
  const int s = g.Find(source);
  const int d = g.Find(destination);
  if (s < 0 || d < 0) return Fail(Code::kInvalid, "source or destination absent from graph");

  const bool link_failure = !failed_link_id.empty();
  const int f = link_failure ? -1 : g.Find(failed_neighbor_id);
  bool local = false;
  for (int e = g.EdgeBegin(s); e < g.EdgeEnd(s) && !local; ++e) {
    local = link_failure ? g.EdgeLink(e) == failed_link_id : (f != s && g.EdgeTarget(e) == f);
  }
  if (!local) return Fail(Code::kInvalid, "failure is not local to source");

  RepairPath out;
  out.Source = std::string(source);
  out.Destination = std::string(destination);
  auto finish = [&](std::string_view status) {
    out.Status = std::string(status);
    return out;
  };
  if (f == d) return finish(kRepairDestinationFailed);

  Search from_s;
  from_s.Run(g, s);
  const int64_t sd = from_s.dist[d];
  if (!Reached(sd)) return finish(kRepairUnreachableBeforeFailure);

  const int m = g.EdgeCount();
  std::vector<uint8_t> failed(m, 0);
  std::vector<int> failed_edges;
  for (int e = 0; e < m; ++e) {
    failed[e] = link_failure ? g.EdgeLink(e) == failed_link_id
                             : (g.EdgeSource(e) == f || g.EdgeTarget(e) == f);
    if (failed[e] && link_failure) failed_edges.push_back(e);
  }

  const Graph reversed = Transpose(g);
  Search to_d;  // to_d.dist[x] = d(x, D)
  to_d.Run(reversed, d);
  bool on_primary = false;
  if (link_failure) {
    for (int e : failed_edges) {
      const int64_t du = from_s.dist[g.EdgeSource(e)];
      const int64_t dv = to_d.dist[g.EdgeTarget(e)];
      if (Reached(du) && Reached(dv) && du + g.EdgeCost(e) + dv == sd) on_primary = true;
    }
  } else {
    on_primary = Reached(from_s.dist[f]) && Reached(to_d.dist[f]) && from_s.dist[f] + to_d.dist[f] == sd;
  }
  if (!on_primary) return finish(kRepairFailureNotOnPrimaryPaths);

  Search after;
  after.Run(g, s, &failed);
  if (!Reached(after.dist[d])) return finish(kRepairNoPostFailurePath);

  // The post-failure path, source first.
  std::vector<int> path_nodes{d};
  std::vector<int> path_edges;
  for (int v = d; v != s;) {
    const int e = after.pred_edge[v];
    path_edges.push_back(e);
    v = g.EdgeSource(e);
    path_nodes.push_back(v);
  }
  std::reverse(path_nodes.begin(), path_nodes.end());
  std::reverse(path_edges.begin(), path_edges.end());
  out.Cost = after.dist[d];
  for (int v : path_nodes) out.Nodes.emplace_back(g.NodeID(v));
  for (int e : path_edges) out.Links.emplace_back(g.EdgeLink(e));

  // Loop-free alternates.
  Search to_s;
  to_s.Run(reversed, s);
  Search to_f;
  if (!link_failure) to_f.Run(reversed, f);
  std::vector<int> alternates;
  for (int e = g.EdgeBegin(s); e < g.EdgeEnd(s); ++e) {
    const int n = g.EdgeTarget(e);
    if (failed[e] || n == s) continue;
    const int64_t nd = to_d.dist[n];
    if (!Reached(nd)) continue;
    const int64_t ns = to_s.dist[n];
    if (Reached(ns) && !(nd < ns + sd)) continue;
    if (!link_failure) {
      const int64_t nf = to_f.dist[n], fd = to_d.dist[f];
      if (Reached(nf) && Reached(fd) && !(nd < nf + fd)) continue;
    }
    alternates.push_back(n);
  }
  std::sort(alternates.begin(), alternates.end());
  alternates.erase(std::unique(alternates.begin(), alternates.end()), alternates.end());
  for (int n : alternates) out.LFANeighbors.emplace_back(g.NodeID(n));

  // Segments. Distances from the far end of each failed edge (or from F) tell
  // whether a shortest path of G from X to T crosses the failure.
  std::map<int, Search> from_head;
  if (link_failure) {
    for (int e : failed_edges) {
      const int v = g.EdgeTarget(e);
      if (!from_head.contains(v)) from_head[v].Run(g, v);
    }
  } else {
    from_head[f].Run(g, f);
  }
  auto crosses_failure = [&](const std::vector<int64_t>& from_x, int t) {
    if (link_failure) {
      for (int e : failed_edges) {
        const int64_t xu = from_x[g.EdgeSource(e)];
        const int64_t vt = from_head[g.EdgeTarget(e)].dist[t];
        if (Reached(xu) && Reached(vt) && xu + g.EdgeCost(e) + vt == from_x[t]) return true;
      }
      return false;
    }
    const int64_t xf = from_x[f];
    const int64_t ft = from_head[f].dist[t];
    return Reached(xf) && Reached(ft) && xf + ft == from_x[t];
  };
  const int last = static_cast<int>(path_nodes.size()) - 1;
  Search from_x;
  for (int i = 1; i < last;) {
    from_x.Run(g, path_nodes[i]);
    if (!crosses_failure(from_x.dist, d)) break;
    int next = -1;
    for (int j = last - 1; j > i; --j) {
      if (!crosses_failure(from_x.dist, path_nodes[j])) {
        next = j;
        break;
      }
    }
    if (next > 0) {
      out.Segments.push_back(RepairSegment{std::string(kSegmentNode), out.Nodes[next], "", ""});
      i = next;
    } else {
      out.Segments.push_back(
          RepairSegment{std::string(kSegmentAdjacency), out.Nodes[i], out.Links[i], out.Nodes[i + 1]});
      ++i;
    }
  }
  return finish(kRepairComputed);
}

}  // namespace lantix::topology::spf
