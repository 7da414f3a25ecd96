// The shortest-path tree one router computes in one area (live or at a past time),
// and IS-IS local repair: how a source still reaches a destination when one of its
// links or neighbours fails, with loop-free alternates and the SRv6 SIDs the repair
// segments could be bound to.
#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>


#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/store/hierarchy.h"
#include "internal/store/lsdb.h"
#include "internal/store/search.h"
#include "internal/store/segment_routing.h"
#include "internal/store/snapshots.h"
#include "internal/topology/repair_srv6.h"
#include "internal/topology/spf/repair.h"
#include "internal/topology/spf/spf.h"

namespace lantix::api::handlers {

namespace spf = topology::spf;

// Lays the parent choices out as one flat child list, then walks that list with an explicit stack
// to fill the nested nodes. A root that the graph does not hold (Find gives a negative number)
// leaves a single node with no children and a count of 1. Nodes the search did not reach are left
// out of both the tree and the count.
SPFTreeNode buildSPFTree(const store::TopologyGraph& graph, const std::string& root, int64_t* total) {
  // One dense search over the graph compiled straight from its rows.
  const spf::Graph g(graph);
  const int r = g.Find(root);
  const spf::DenseECMP paths = spf::DijkstraECMPDense(g, r);
  SPFTreeNode top;
  top.DeviceID = root;
  int64_t count = 1;
  if (r >= 0) {
    // A node's parent is its first equal-cost predecessor; children by distance, then
    // device ID (node numbers follow the IDs).
    const int n = g.NodeCount();
    // child_begin holds offsets into children: the children of v sit from child_begin[v] up to
    // child_begin[v + 1]. The extra last entry lets the highest-numbered node use the same end
    // test.
    std::vector<int32_t> child_begin(n + 1, 0), children;
    for (int v : paths.order) {
      // An empty predecessor range means the node has no parent, as for the root, so it takes no
      // slot. The filling loop below must skip by the same test, or the counts and the slots would
      // disagree.
      if (paths.pred_begin[v] == paths.pred_begin[v + 1]) continue;
      // Counting into slot parent + 1 makes the running sum below yield start offsets. With 4
      // nodes, where 1 and 2 hang off 0 and 3 hangs off 1, the counts are {0,2,1,0,0} and the sums
      // {0,2,3,3,3}: node 0 owns slots 0 and 1, node 1 owns slot 2, and the others own none.
      ++child_begin[g.EdgeSource(paths.preds[paths.pred_begin[v]]) + 1];
    }
    for (int v = 0; v < n; ++v) child_begin[v + 1] += child_begin[v];
    children.resize(child_begin[n]);
    // A separate write cursor per parent. child_begin itself must stay unchanged, since the sort
    // and the walk still read it as range bounds.
    std::vector<int32_t> fill(child_begin.begin(), child_begin.end() - 1);
    for (int v : paths.order) {
      if (paths.pred_begin[v] == paths.pred_begin[v + 1]) continue;
      children[fill[g.EdgeSource(paths.preds[paths.pred_begin[v]])]++] = v;
    }
    for (int v = 0; v < n; ++v) {
      std::sort(children.begin() + child_begin[v], children.begin() + child_begin[v + 1], [&](int32_t a, int32_t b) {
        return paths.dist[a] != paths.dist[b] ? paths.dist[a] < paths.dist[b] : a < b;
      });
    }
    // Depth first with an explicit stack: each node is filled in place, its children
    // appended in order; the stack holds the path from the root to the current node.
    struct Step {
      // The pointer stays good while it is on the stack: the vector it points into grows only when
      // the owning node is back on top, and by then this step has been popped.
      SPFTreeNode* node;
      int32_t index;
      int32_t next;
    };
    std::vector<Step> stack{{&top, r, child_begin[r]}};
    while (!stack.empty()) {
      // This reference dies at the push_back that ends the loop body, because the stack may
      // reallocate. That is why next is advanced before the push and s is not touched after it.
      Step& s = stack.back();
      // A leaf has equal start and end offsets, so it is popped on its first visit without
      // touching Children.
      if (s.next >= child_begin[s.index + 1]) {
        stack.pop_back();
        continue;
      }
      // Runs once per parent, before its first child. With the final size reserved, adding later
      // siblings does not relocate subtrees that are already filled in.
      if (s.next == child_begin[s.index]) s.node->Children.reserve(child_begin[s.index + 1] - child_begin[s.index]);
      const int32_t v = children[s.next++];
      SPFTreeNode& child = s.node->Children.emplace_back();
      // preds holds edge numbers rather than node numbers, which is why the parent is read through
      // EdgeSource and the link through EdgeLink. Taking the first entry here matches the choice
      // made when the child lists were built; a different pick would name a link that does not
      // lead from this parent.
      const int32_t first = paths.preds[paths.pred_begin[v]];
      // Counts the equal-cost edges that enter this node, not the paths from the root. A range
      // from 5 to 7 gives 2, while a single edge is stored as 0. A node further down with one
      // incoming edge also gets 0, even if its parent has several.
      const int32_t branches = paths.pred_begin[v + 1] - paths.pred_begin[v];
      child.DeviceID = std::string(g.NodeID(v));
      child.Cost = paths.dist[v];
      // The parent lies on a shortest path to the child, so the difference of the two distances is
      // the cost of the connecting edge: a child at 30 under a parent at 20 gives 10.
      child.LinkCost = child.Cost - s.node->Cost;
      child.LinkID = std::string(g.EdgeLink(first));
      child.ECMPCount = branches >= 2 ? branches : 0;
      ++count;
      stack.push_back({&child, v, child_begin[v]});
    }
  }
  if (total) *total = count;
  return top;
}

// The two ID parameters are joined with the shared time parameters that parseAtParam reads. The
// messages for missing values match the ones GetSPFTree writes itself.
const Endpoint DiagnosticsHandler::kGetSPFTree = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The shortest-path tree of an area from one device",
    .description = "Not for EIGRP areas (DUAL has no such tree). `root` is the device's ID (a UUID), not its "
                   "router ID.",
    .params = Params({
        {
            {.name = "root", .type = ParamType::kUUID, .description = "The root device's ID.", .required = true,
             .missing = "root query parameter is required"},
            {.name = "area_id", .type = ParamType::kUUID, .description = "The area's ID.", .required = true,
             .missing = "area_id query parameter is required"},
        },
        kAtParams(),
    }),
    .answers = {{.status = 200,
                 .description = "The tree from the root device, the number of its nodes, and the area.",
                 .schema = httpd::Object(fmt::format(R"("root":{},"total_nodes":{{"type":"integer"}},
                    "area_id":{{"type":"string"}},"area_label":{{"type":"string"}})",
                                                     httpd::Ref("DiagSPFTreeNode")),
                                         {"root", "total_nodes", "area_id", "area_label"})}},
    .errors = {400, 404, 500},
};

// Checks the parameters, picks the stored or the live graph, confirms the root is in it, and only
// then runs the search. The finished tree is joined with the device details from the same graph to
// form the answer.
void DiagnosticsHandler::GetSPFTree(Request& req, Response& res) {
  const Input in(req, kGetSPFTree);
  const std::string root = in.Text("root");
  const std::string area_id = in.Text("area_id");
  if (root.empty()) return writeError(res, 400, "root query parameter is required");
  if (area_id.empty()) return writeError(res, 400, "area_id query parameter is required");
  auto at = parseAtParam(res, in, now());
  // parseAtParam was handed the response, so an empty result ends the request here with nothing
  // more written.
  if (!at) return;
  // A failed protocol lookup does not stop the request; only an area positively known as EIGRP is
  // refused.
  if (auto protocols = st_.routing_hierarchy.GetAreaProtocols(req.ctx, {area_id}); protocols) {
    if (auto it = protocols->find(area_id); it != protocols->end() && it->second == "eigrp") {
      return writeError(res, 400,
                        "EIGRP has no shortest-path tree: it runs DUAL, and its composite metric is a property of a "
                        "whole path, not an edge cost. Open the EIGRP topology view for this device's observed "
                        "adjacencies instead.");
    }
  }
  store::TopologyGraph graph;
  // A default Time stands for no requested time and selects the live graph.
  if (*at != Time{}) {
    auto snaps = st_.snapshots.GetNearestSnapshotMulti(req.ctx, {area_id}, *at);
    if (!snaps) return writeInternalError(res, snaps.error(), "get nearest snapshot for SPF tree");
    for (auto& s : *snaps) {
      // If no snapshot matches the area or carries topology data, graph stays empty and the root
      // check below turns that into a 404.
      if (s.AreaID == area_id && s.TopologyData) {
        graph = std::move(*s.TopologyData);
        break;
      }
    }
  } else {
    auto live = st_.search.GetTopologyGraph(req.ctx, area_id);
    if (!live) return writeInternalError(res, live.error(), "get topology graph for SPF tree");
    graph = std::move(*live);
  }
  // The keys are views into the ID strings of graph.Devices and the values point at its elements.
  // Build this only after graph has its final contents, and do not move or change graph while the
  // map is in use.
  std::unordered_map<std::string_view, const store::Device*> by_id;
  for (const auto& d : graph.Devices) by_id.emplace(d.ID, &d);
  if (!by_id.count(root)) return writeError(res, 404, "root device not found in the specified area");

  int64_t total = 0;
  const SPFTreeNode tree = buildSPFTree(graph, root, &total);
  auto labels = st_.routing_hierarchy.GetAreaLabels(req.ctx, {area_id});
  if (!labels) return writeInternalError(res, labels.error(), "get area label for SPF tree");
  std::string label;
  if (auto it = labels->find(area_id); it != labels->end()) label = it->second;

  // The JSON is written iteratively too: a deep tree must not recurse either.
  auto fields = [&](const SPFTreeNode& n, bool is_root) {
    json j = {{"device_id", n.DeviceID}};
    const store::Device* d = by_id.count(n.DeviceID) ? by_id.at(n.DeviceID) : nullptr;
    j["router_id"] = d ? d->RouterID : "";
    if (d && !d->Hostname.empty()) j["hostname"] = d->Hostname;
    if (d && !d->DNSName.empty()) j["dns_name"] = d->DNSName;
    j["cost"] = n.Cost;
    j["link_cost"] = n.LinkCost;
    if (!is_root) j["link_id"] = n.LinkID;
    if (d && d->IsABR) j["is_abr"] = true;
    if (d && d->IsASBR) j["is_asbr"] = true;
    if (n.ECMPCount >= 2) j["ecmp_count"] = n.ECMPCount;
    return j;
  };
  json root_json = fields(tree, true);
  struct Step {
    const SPFTreeNode* node;
    // Points into the children array of the parent's object. That array may move its elements when
    // it grows, but it grows only when the parent is on top of the stack, after the step holding
    // this pointer has been popped.
    json* out;
    size_t next = 0;
  };
  std::vector<Step> stack{{&tree, &root_json}};
  while (!stack.empty()) {
    Step& s = stack.back();
    if (s.next >= s.node->Children.size()) {
      stack.pop_back();
      continue;
    }
    // Leaves were popped just above, so only nodes with at least one child get a children key.
    if (s.next == 0) (*s.out)["children"] = json::array();
    const SPFTreeNode& c = s.node->Children[s.next++];
    json& slot = (*s.out)["children"].emplace_back(fields(c, false));
    // s may dangle after this push; the next pass takes a fresh reference.
    stack.push_back({&c, &slot});
  }
  // Moving root_json is possible only now: until the stack is empty, its steps hold pointers into
  // that object.
  writeJSON(res, 200, {{"root", std::move(root_json)}, {"total_nodes", total}, {"area_id", area_id},
                       {"area_label", label}});
}

namespace {

// 8-4-4-4-12 lower-case hexadecimal digits.
bool IsLowerUUID(std::string_view s) {
  // 32 digits and 4 dashes. Upper-case digits fail below, so an ID that passes can be compared as
  // plain text with the IDs used as map keys.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Zero-based dash positions: 8 digits put the first at 8, and each group of 4 digits plus its
    // dash adds 5, giving 13, 18 and 23. The last 12 digits fill 24 to 35.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (s[i] != '-') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The ID parameters marked checked_by_handler are tested in GetLocalRepair with IsLowerUUID, and
// the messages there match the invalid texts here. The const values in the schema repeat literals
// written by that method, so change both together.
const Endpoint DiagnosticsHandler::kGetLocalRepair = {
    .holds = httpd::kStoreRead,
    .summary = "How the source reaches the destination right after a link or node fails (loop-free alternates)",
    .description = "Live topology only, MTID 0 and algorithm 0. Name exactly one of `failed_link_id` and "
                   "`failed_node_id`. Device parameters are device IDs (lower-case UUIDs), not router IDs.",
    .params = {
        {.name = "area_id", .type = ParamType::kUUID, .description = "The area's ID.", .required = true,
         .invalid = "area_id must be a UUID", .checked_by_handler = true},
        {.name = "source", .type = ParamType::kUUID, .description = "The source device's ID.", .required = true,
         .invalid = "source must be a UUID", .checked_by_handler = true},
        {.name = "destination", .type = ParamType::kUUID, .description = "The destination device's ID.",
         .required = true, .invalid = "destination must be a UUID", .checked_by_handler = true},
        {.name = "failed_link_id", .type = ParamType::kUUID, .description = "The link that fails.", .checked_by_handler = true},
        {.name = "failed_node_id", .type = ParamType::kUUID, .description = "The device that fails.", .checked_by_handler = true},
        {.name = "mtid", .type = ParamType::kInteger, .description = "Only 0 is supported.", .enumeration = {"0"}},
        {.name = "algorithm", .type = ParamType::kInteger, .description = "Only 0 is supported.",
         .enumeration = {"0"}},
        {.name = "at", .type = ParamType::kDateTime, .description = "Refused: the analysis needs the live topology."},
    },
    .answers = {{.status = 200, .description = "The repair analysis.",
                 .schema = httpd::Object(R"("area_id":{"type":"string","format":"uuid"},
                    "devices":{"type":"object","description":"The host name of each device of the area, by device ID.",
                      "additionalProperties":{"type":"string"}},
                    "installed_protection":{"type":"string","const":"not_observed"},
                    "model":{"type":"string","const":"igp_logical_repair"},"note":{"type":"string"},
                    "repair":{"type":"object","required":["source","destination","status","cost","nodes","links","segments","lfa_neighbors"],
                      "properties":{"source":{"type":"string","format":"uuid"},"destination":{"type":"string","format":"uuid"},
                      "status":{"type":"string","enum":["computed","destination_failed","unreachable_before_failure",
                        "no_post_failure_path","failure_not_on_primary_paths"]},
                      "cost":{"type":"integer","description":"The distance after the failure; -1 when not computed."},
                      "nodes":{"type":"array","items":{"type":"string"},"description":"The shortest path after the failure, source first (device IDs)."},
                      "links":{"type":"array","items":{"type":"string"},"description":"The link IDs along it."},
                      "segments":{"type":"array","description":"The repair list, without the destination.","items":{"type":"object",
                        "required":["kind","node_id"],"properties":{"kind":{"type":"string","enum":["node","adjacency"],
                          "description":"node: go to node_id over the shortest paths; adjacency: at node_id, send over link_id to target."},
                        "node_id":{"type":"string"},"link_id":{"type":"string"},"target":{"type":"string"}}}},
                      "lfa_neighbors":{"type":"array","items":{"type":"string"},"description":"The loop-free alternate neighbours (device IDs)."}}},
                    "sid_resolution":{"type":"string","enum":["not_applicable","resolved","unresolved"]},
                    "srv6":{"type":"object","description":"The repair written as SRv6 segments from the SIDs the area's routers advertise (MTID 0, algorithm 0).",
                      "required":["status","mtid","algorithm","bindings","msd_status","msd_checks","note"],"properties":{
                      "status":{"type":"string","enum":["not_applicable","resolved","unresolved"]},
                      "mtid":{"type":"integer"},"algorithm":{"type":"integer"},
                      "bindings":{"type":"array","items":{"$ref":"#/components/schemas/RepairSIDBinding"}},
                      "destination":{"$ref":"#/components/schemas/RepairSIDBinding"},
                      "msd_status":{"type":"string","enum":["not_evaluated","node_limits_match_minimum","no_additional_segments",
                        "exceeds_node_msd","unknown"]},
                      "msd_checks":{"type":"array","items":{"type":"object","required":["node_id","type","required","status"],
                        "properties":{"node_id":{"type":"string"},
                        "type":{"type":"string","enum":["41","42","44"],"description":"The MSD type: 41 segments left, 42 end pop, 44 H.Encaps."},
                        "required":{"type":"integer"},"advertised":{"type":"integer"},
                        "status":{"type":"string","enum":["within_node_msd","exceeds_node_msd","unknown"]},
                        "reason":{"type":"string"}}}},
                      "note":{"type":"string"}}})",
                                         {"area_id", "devices", "installed_protection", "model", "note", "repair",
                                          "sid_resolution", "srv6"})}},
    .errors = {400, 404, 500},
};

// Rejects bad parameters before any store read, then narrows the area graph to what traffic may
// cross, computes the repair on it and, if there is one, looks for SIDs to express it. A repair
// that cannot be computed is still a 200 answer, with the reason in its status.
void DiagnosticsHandler::GetLocalRepair(Request& req, Response& res) {
  const Input in(req, kGetLocalRepair);
  if (!in.Text("at").empty()) {
    return writeError(res, 400, "local repair analysis currently requires live topology");
  }
  for (const char* p : {"mtid", "algorithm"}) {
    // Leaving the parameter out is accepted. The comparison is on text, so a value such as 00 is
    // refused although it is numerically zero.
    if (auto v = in.Query(p); v && *v != "0") {
      return writeError(res, 400, "repair analysis supports only MTID 0 and algorithm 0");
    }
  }
  std::string ids[3];
  const char* names[3] = {"area_id", "source", "destination"};
  // The order of names decides which error is reported first, and the references below rely on the
  // same positions.
  for (int i = 0; i < 3; ++i) {
    ids[i] = in.Text(names[i]);
    if (!IsLowerUUID(ids[i])) return writeError(res, 400, std::string(names[i]) + " must be a UUID");
  }
  const std::string& area_id = ids[0];
  const std::string& source = ids[1];
  const std::string& destination = ids[2];
  const std::string failed_link = in.Text("failed_link_id");
  const std::string failed_node = in.Text("failed_node_id");
  // The two empty() results are equal when both IDs are given or both are missing, and either case
  // is refused. Otherwise exactly one is set, and that one is tested for its form.
  if (failed_link.empty() == failed_node.empty() || !IsLowerUUID(failed_link.empty() ? failed_node : failed_link)) {
    return writeError(res, 400, "exactly one failed_link_id or failed_node_id UUID is required");
  }
  auto protocols = st_.routing_hierarchy.GetAreaProtocols(req.ctx, {area_id});
  if (!protocols) return writeInternalError(res, protocols.error(), "get local repair area protocol");
  // An area with no known protocol is refused just like one that runs something other than IS-IS.
  if (auto it = protocols->find(area_id); it == protocols->end() || it->second != "isis") {
    return writeError(res, 400, "local repair analysis requires a single IS-IS area");
  }
  auto graph = st_.search.GetTopologyGraph(req.ctx, area_id);
  if (!graph) {
    if (graph.error().code() == Code::kNotFound) return writeError(res, 404, "area topology not found");
    return writeInternalError(res, graph.error(), "get local repair topology");
  }
  // The limits apply to the graph as loaded, so collectors and links in any state count too.
  // Exactly 1000 devices and 8000 links still pass. The check comes before the adjacency is built,
  // so an oversized area costs no computation.
  if (graph->Devices.size() > 1000 || graph->Links.size() > 8000) {
    return writeError(res, 422, "local repair analysis supports up to 1000 devices and 8000 links per area");
  }
  std::map<std::string, std::string> devices;  // non-collector device ID -> host name
  for (const auto& d : graph->Devices) {
    // Collectors are left out here, which keeps them from being chosen as source or destination
    // and drives the pruning of the adjacency below.
    if (!d.IsCollector) devices[d.ID] = d.Hostname;
  }
  if (!devices.count(source)) return writeError(res, 404, "source not found in area");
  if (!devices.count(destination)) return writeError(res, 404, "destination not found in area");
  auto overloaded = st_.lsdb.GetOverloadedSystemIDs(req.ctx, {area_id});
  if (!overloaded) return writeInternalError(res, overloaded.error(), "get IS-IS overload state for local repair");

  spf::Adjacency adj = spf::BuildAdjacency(*graph);
  // An overloaded router can be reached but never transited; the source keeps its own
  // links, since they are the ones being repaired.
  for (const auto& d : graph->Devices) {
    // Erasing the entry removes only the edges that leave the router. Edges towards it remain in
    // its neighbours' lists, so it can still be the last hop, for example as the destination. A
    // device without a system ID cannot be matched and keeps its edges.
    if (d.ID != source && !d.SystemID.empty() && overloaded->count(d.SystemID)) adj.erase(d.ID);
  }
  // Takes collectors out in both directions: first as the start of edges, then as targets in the
  // lists of the remaining devices. erase returns the next iterator, so the loop advances by
  // itself only when the entry is kept.
  for (auto it = adj.begin(); it != adj.end();) {
    if (!devices.count(it->first)) {
      it = adj.erase(it);
      continue;
    }
    auto& edges = it->second;
    edges.erase(std::remove_if(edges.begin(), edges.end(), [&](const spf::Edge& e) { return !devices.count(e.Target); }),
                edges.end());
    ++it;
  }
  // Must run after the pruning, as this adjacency is its only view of the network. An error here
  // is answered as a bad request with its own message.
  auto repair = spf::ComputeLocalRepair(adj, source, destination, failed_link, failed_node);
  if (!repair) return writeError(res, 400, repair.error().message());

  std::vector<topology::SRv6Observation> observations;
  // SIDs are read only when there is a repair to express. For the other statuses the list stays
  // empty, and the resolver is still called so that the answer has its srv6 part.
  if (repair->Status == spf::kRepairComputed) {
    auto obs = st_.segment_routing.GetAreaSRv6(req.ctx, area_id);
    if (!obs) return writeInternalError(res, obs.error(), "get repair SRv6 observations");
    // Data is moved out, so the fetched observations must not be used after this loop.
    for (auto& o : *obs) observations.push_back({o.AreaID, o.DeviceID, std::move(o.Data), o.ObservedAt});
  }
  const topology::RepairSRv6Resolution srv6 =
      topology::ResolveRepairSRv6(area_id, &*graph, &*repair, observations);
  json device_names = json::object();
  for (const auto& [id, host] : devices) device_names[id] = host;
  json repair_json, srv6_json;
  to_json(repair_json, *repair);
  topology::to_json(srv6_json, srv6);
  // sid_resolution repeats the status found inside srv6. The devices map covers the non-collector
  // devices of the area, so a client can name the IDs in the repair without another request.
  writeJSON(res, 200,
            {{"area_id", area_id},
             {"devices", device_names},
             {"installed_protection", "not_observed"},
             {"model", "igp_logical_repair"},
             {"note", "Single-area ordinary IGP metrics. Logical instructions require matching SIDs, algorithm and "
                      "device limits; router installation, steering policies and convergence time are not inferred."},
             {"repair", repair_json},
             {"sid_resolution", srv6.Status},
             {"srv6", srv6_json}});
}

}  // namespace lantix::api::handlers
