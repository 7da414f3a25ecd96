// Single points of failure: the devices and the device-to-device connections whose
// loss splits the routed graph of the areas in scope, with the number of connected
// parts each loss leaves. One iterative low-link search gives both lists and every
// count, so a chain of any length answers and no loss costs a traversal of its own.
#include <algorithm>
#include <unordered_map>

#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/store/search.h"

namespace lantix::api::handlers {

// A depth-first search numbers devices in visiting order (disc) and records the smallest number
// each subtree can reach by a link outside the tree (low). Comparing a child's low with its
// parent's disc shows whether the subtree hangs on that device or connection alone. An empty graph
// gives empty lists.
SPOFResult findSPOF(const store::TopologyGraph& graph) {
  SPOFResult out;
  const size_t n = graph.Devices.size();
  if (n == 0) return out;
  // Maps an ID to its position in graph.Devices, the device number used throughout the search. The
  // keys are views into graph, and for a repeated ID the first position is kept.
  std::unordered_map<std::string_view, int> index;
  index.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) index.emplace(graph.Devices[i].ID, static_cast<int>(i));
  // Gives -1 for an ID outside the graph and for a collector; a link with such an end is ignored.
  auto usable_end = [&](const std::string& id) -> int {
    auto it = index.find(id);
    if (it == index.end() || graph.Devices[it->second].IsCollector) return -1;
    return it->second;
  };

  // Adjacency in link order; per device pair and area, how many up links join them.
  struct Entry {
    int neighbor;
    int link;
  };
  std::vector<std::vector<Entry>> adj(n);
  std::unordered_map<std::string_view, int> area_ids;
  std::unordered_map<uint64_t, int> per_pair_area;  // (pair, area) -> up links
  std::unordered_map<uint64_t, bool> doubled;       // pair -> two links in one area
  auto pair_key = [n](int a, int b) {
    // Ordering the ends makes the key the same in both directions: with n = 10, both (7,3) and
    // (3,7) give 37.
    if (a > b) std::swap(a, b);
    return static_cast<uint64_t>(a) * n + static_cast<uint64_t>(b);
  };
  for (size_t li = 0; li < graph.Links.size(); ++li) {
    const auto& l = graph.Links[li];
    if (l.State != "up") continue;
    const int s = usable_end(l.SourceDeviceID), d = usable_end(l.DestDeviceID);
    if (s < 0 || d < 0) continue;
    // The link is entered at both ends, since the search treats it as undirected. A link from a
    // device to itself only adds entries that leave low unchanged.
    adj[s].push_back({d, static_cast<int>(li)});
    adj[d].push_back({s, static_cast<int>(li)});
    // Numbers areas from 0 in order of first appearance; an area seen before keeps its number.
    const int area = area_ids.emplace(l.AreaID, static_cast<int>(area_ids.size())).first->second;
    const uint64_t pk = pair_key(s, d);
    // Packs pair and area into one number: pair 37 in area 2 gives 37 * 1000003 + 2 = 37000113.
    // Keys stay distinct while there are fewer than 1000003 areas and the product fits in 64 bits.
    const uint64_t key = pk * 1000003ULL + static_cast<uint64_t>(area);
    if (++per_pair_area[key] >= 2) doubled[pk] = true;
  }

  // disc is -1 until a device is visited, and parent is -1 for a search root. children counts the
  // subtrees started from a device, splits only those that cannot reach above it.
  std::vector<int> disc(n, -1), low(n, 0), parent(n, -1), children(n, 0), splits(n, 0);
  struct Frame {
    int node;
    // The next entry of adj[node] to look at, so the search resumes where it left off when a child
    // is done.
    size_t idx;
  };
  std::vector<Frame> stack;
  std::vector<char> is_point(n, 0);
  struct FoundBridge {
    int parent, child, link;
  };
  std::vector<FoundBridge> bridges;
  int counter = 0;
  int components = 0;  // connected parts of the usable graph (devices with links only)
  std::vector<int> roots;
  for (size_t r = 0; r < n; ++r) {
    // Collectors are not started from, and with no adjacency entries they cannot be reached
    // either.
    if (disc[r] >= 0 || graph.Devices[r].IsCollector) continue;
    const int root = static_cast<int>(r);
    disc[root] = low[root] = counter++;
    // A device without usable links is searched but not counted as a part.
    if (!adj[root].empty()) ++components;
    roots.push_back(root);
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const int u = f.node;
      if (f.idx < adj[u].size()) {
        // idx is advanced before the push below, which may reallocate the stack and leave f
        // dangling. From there on only the copy u is used.
        const int w = adj[u][f.idx++].neighbor;
        if (disc[w] >= 0) {
          // Every link back to the parent is skipped: parallel links are judged below,
          // by area, not by the search.
          if (w != parent[u]) low[u] = std::min(low[u], disc[w]);
        } else {
          disc[w] = low[w] = counter++;
          parent[w] = u;
          ++children[u];
          stack.push_back({w, 0});
        }
        continue;
      }
      // All neighbours of u are done, so its low is final and can be passed to the parent, now on
      // top of the stack. A root has no parent and ends its search here.
      stack.pop_back();
      if (stack.empty()) break;
      const int p = stack.back().node;
      low[p] = std::min(low[p], low[u]);
      // Nothing below u links above p, so losing p cuts that subtree off. In a chain A-B-C
      // numbered 0, 1, 2, C ends with low 2, which is not below B's 1, so B is a point. The test
      // holds for each child of a root, hence the separate rule after the loop.
      if (low[u] >= disc[p]) {
        ++splits[p];
        if (parent[p] >= 0) is_point[p] = 1;
      }
      // Strictly greater, because equality means the subtree has another way back to p itself. In
      // a triangle A-B-C searched from A, C links back to A, so B ends with low 0, equal to A's
      // number, and A-B is no bridge.
      if (low[u] > disc[p]) {
        int link = -1;
        // Names the first up link between the two in link order; when several join them, the
        // others are not listed.
        for (const auto& e : adj[p]) {
          if (e.neighbor == u) {
            link = e.link;
            break;
          }
        }
        bridges.push_back({p, u, link});
      }
    }
    // A root has nothing above it, so it splits its part only if the search had to start at least
    // two subtrees from it.
    if (children[root] >= 2) is_point[root] = 1;
  }

  // Without a device, its part falls into one piece per child subtree that cannot
  // reach above it, plus the piece above it (none for a search root).
  for (size_t i = 0; i < n; ++i) {
    if (!is_point[i]) continue;
    const int v = static_cast<int>(i);
    const int parts = parent[v] < 0 ? children[v] : splits[v] + 1;
    // The part that held the device is replaced by its pieces. With 2 parts, losing a device that
    // leaves 3 pieces gives 2 - 1 + 3 = 4. A piece may be a single device.
    out.ArticulationPoints.push_back({graph.Devices[v].ID, components - 1 + parts});
  }
  // Points come out in ID order whatever the search order was; bridges keep the order in which the
  // search found them.
  std::sort(out.ArticulationPoints.begin(), out.ArticulationPoints.end(),
            [](const SPOFDevice& a, const SPOFDevice& b) { return a.DeviceID < b.DeviceID; });
  for (const auto& b : bridges) {
    // Two up links in the same area back each other up, so the pair is dropped. Links in different
    // areas do not: one in each of two areas still leaves the connection listed.
    if (doubled.count(pair_key(b.parent, b.child))) continue;
    // Losing a bridge turns one part into two, hence one more than before. Source and target
    // follow the search direction, parent first, and may differ from the link's own source and
    // destination.
    out.Bridges.push_back({b.link >= 0 ? graph.Links[b.link].ID : std::string(), graph.Devices[b.parent].ID,
                           graph.Devices[b.child].ID, components + 1});
  }
  return out;
}

// affected_components is the number of parts that remain after the loss, not the number of devices
// cut off.
const Endpoint DiagnosticsHandler::kGetSPOF = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "The single points of failure of a scope",
    .description = "The devices and links whose loss splits the scope's topology, with what each cuts off.",
    .params = kScopeParams(),
    .answers = {{.status = 200,
                 .description = "The devices (articulation points) and links (bridges) whose loss splits the scope, "
                                "with the number of parts each leaves, and the counts.",
                 .schema = httpd::Object(R"("summary":{"type":"object",
                      "required":["total_devices","total_links","articulation_points","bridge_links"],
                      "properties":{"total_devices":{"type":"integer"},"total_links":{"type":"integer"},
                        "articulation_points":{"type":"integer"},"bridge_links":{"type":"integer"}}},
                    "articulation_points":{"type":"array","items":{"type":"object",
                      "required":["device_id","router_id","hostname","affected_components"],
                      "properties":{"device_id":{"type":"string"},"router_id":{"type":"string"},
                        "hostname":{"type":"string"},"affected_components":{"type":"integer"}}}},
                    "bridge_links":{"type":"array","items":{"type":"object",
                      "required":["link_id","source_device_id","source_router_id","source_hostname","target_device_id",
                        "target_router_id","target_hostname","affected_components"],
                      "properties":{"link_id":{"type":"string"},"source_device_id":{"type":"string"},
                        "source_router_id":{"type":"string"},"source_hostname":{"type":"string"},
                        "target_device_id":{"type":"string"},"target_router_id":{"type":"string"},
                        "target_hostname":{"type":"string"},"affected_components":{"type":"integer"}}}})",
                                         {"summary", "articulation_points", "bridge_links"})}},
    .errors = {400, 500},
};

// Resolves the scope to areas, loads their joint graph and runs findSPOF on it. The result holds
// only IDs, so names and router IDs are added here from the same graph.
void DiagnosticsHandler::GetSPOF(Request& req, Response& res) {
  const Input in(req, kGetSPOF);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  json summary = {{"total_devices", 0}, {"total_links", 0}, {"articulation_points", 0}, {"bridge_links", 0}};
  // A scope without areas is a valid answer with zero counts and empty lists, given without
  // loading a graph.
  if (area_ids->empty()) {
    writeJSON(res, 200, {{"summary", summary}, {"articulation_points", json::array()}, {"bridge_links", json::array()}});
    return;
  }
  auto graph = st_.search.GetTopologyGraphMulti(req.ctx, *area_ids);
  if (!graph) return writeInternalError(res, graph.error(), "get topology graph for SPOF analysis");
  const std::string mode = displayNameMode(req.ctx);
  // Keys and pointers refer into graph, which must stay unchanged until the answer is written.
  std::unordered_map<std::string_view, const store::Device*> by_id;
  for (const auto& d : graph->Devices) by_id.emplace(d.ID, &d);
  // The hostname fields of the answer carry this resolved display name, which depends on the mode
  // read from the request context, and not necessarily the raw host name.
  auto name = [&](const store::Device& d) {
    return resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);
  };
  const SPOFResult found = findSPOF(*graph);

  int64_t devices = 0, links = 0;
  // The totals leave out collectors, as findSPOF does, so they describe the network that was
  // analysed. Devices without links are included.
  for (const auto& d : graph->Devices) devices += d.IsCollector ? 0 : 1;
  auto collector = [&](const std::string& id) {
    auto it = by_id.find(id);
    // An ID missing from the device list counts as not being a collector.
    return it != by_id.end() && it->second->IsCollector;
  };
  for (const auto& l : graph->Links) {
    if (l.State == "up" && !collector(l.SourceDeviceID) && !collector(l.DestDeviceID)) ++links;
  }
  json points = json::array();
  for (const auto& p : found.ArticulationPoints) {
    auto it = by_id.find(p.DeviceID);
    if (it == by_id.end()) continue;
    points.push_back({{"device_id", p.DeviceID},
                      {"router_id", it->second->RouterID},
                      {"hostname", name(*it->second)},
                      {"affected_components", p.AffectedComponents}});
  }
  json bridges = json::array();
  for (const auto& b : found.Bridges) {
    auto s = by_id.find(b.SourceDeviceID), t = by_id.find(b.TargetDeviceID);
    if (s == by_id.end() || t == by_id.end()) continue;
    bridges.push_back({{"link_id", b.LinkID},
                       {"source_device_id", b.SourceDeviceID},
                       {"source_router_id", s->second->RouterID},
                       {"source_hostname", name(*s->second)},
                       {"target_device_id", b.TargetDeviceID},
                       {"target_router_id", t->second->RouterID},
                       {"target_hostname", name(*t->second)},
                       {"affected_components", b.AffectedComponents}});
  }
  summary["total_devices"] = devices;
  summary["total_links"] = links;
  // Taken from the finished arrays, so the counts agree with the lists in the same answer.
  summary["articulation_points"] = points.size();
  summary["bridge_links"] = bridges.size();
  writeJSON(res, 200, {{"summary", summary}, {"articulation_points", points}, {"bridge_links", bridges}});
}

// Ties each endpoint name to its method and its description. A row must pair a method with its own
// description, because methods such as GetSPOF and GetSPFTree read their input through that same
// constant.
void DiagnosticsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<DiagnosticsHandler>(b, this, {
      {"GetSPOF", &DiagnosticsHandler::GetSPOF, &kGetSPOF},
      {"GetAsymmetricCosts", &DiagnosticsHandler::GetAsymmetricCosts, &kGetAsymmetricCosts},
      {"GetTimerConsistency", &DiagnosticsHandler::GetTimerConsistency, &kGetTimerConsistency},
      {"GetBestPractices", &DiagnosticsHandler::GetBestPractices, &kGetBestPractices},
      {"GetIPConflicts", &DiagnosticsHandler::GetIPConflicts, &kGetIPConflicts},
      {"GetStability", &DiagnosticsHandler::GetStability, &kGetStability},
      {"GetStabilityReport", &DiagnosticsHandler::GetStabilityReport, &kGetStabilityReport},
      {"GetChangeSummary", &DiagnosticsHandler::GetChangeSummary, &kGetChangeSummary},
      {"GetSPFTree", &DiagnosticsHandler::GetSPFTree, &kGetSPFTree},
      {"GetLocalRepair", &DiagnosticsHandler::GetLocalRepair, &kGetLocalRepair},
      {"GetDependencyReport", &DiagnosticsHandler::GetDependencyReport, &kGetDependencyReport},
      {"PostDependencyImpact", &DiagnosticsHandler::PostDependencyImpact, &kPostDependencyImpact},
  });
}

}  // namespace lantix::api::handlers
