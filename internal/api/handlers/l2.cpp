// Layer-2 views and crawl control: what LLDP and CDP showed (per device, per network,
// per scope), the crawl queue, the layer-2 drawing, hiding rows from the views, asking
// the SNMP poller to crawl, and clearing what was learnt for a network.
#include <cctype>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/l2_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/hierarchy.h"
#include "internal/store/l2.h"

namespace lantix::api::handlers {

namespace {

constexpr std::string_view kRequired = "VALIDATION_REQUIRED";

template <typename T>
json ToJSON(const T& v) {
  json j;
  to_json(j, v);
  return j;
}

template <typename T>
json ToArray(const std::vector<T>& list) {
  json arr = json::array();
  for (const auto& v : list) arr.push_back(ToJSON(v));
  return arr;
}

// The first value of a query parameter; empty counts as absent.
std::string QueryValue(const Request& req, std::string_view name) { return req.Query(name).value_or(""); }

// A UUID in one of its usual textual forms (hyphenated, in braces, behind "urn:uuid:",
// or 32 bare hexadecimal digits), as the hyphenated lower-case form.
std::optional<std::string> ParseUUID(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A required UUID; nothing after answering 400.
std::optional<std::string> RequireUUID(Response& res, std::string_view value, std::string_view field,
                                       std::string_view missing_message) {
  if (value.empty()) {
    writeErrorWithCode(res, 400, kRequired, missing_message, field);
    return std::nullopt;
  }
  auto id = ParseUUID(value);
  if (!id) writeErrorWithCode(res, 400, kRequired, std::string(field) + " must be a UUID", field);
  return id;
}

// The hide request body {"hidden": flag}; nothing after answering 400.
std::optional<bool> ReadHidden(const Request& req, Response& res) {
  bool hidden = false;
  bool ok = false;
  if (!requireJSONContentType(req, res)) return std::nullopt;
  json body;
  const auto fault = httpd::ReadJSONBody(req, body);
  if (fault == httpd::BodyFault::kTooLarge || fault == httpd::BodyFault::kTooDeep ||
      fault == httpd::BodyFault::kNULText) {
    writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, ""));
    return std::nullopt;
  }
  if (fault == httpd::BodyFault::kNone) {
    auto it = body.find("hidden");
    ok = it == body.end() || it->is_null() || it->is_boolean();
    if (ok && it != body.end() && it->is_boolean()) hidden = it->get<bool>();
  }
  if (!ok) {
    writeErrorWithCode(res, 400, kRequired, "invalid request body", "body");
    return std::nullopt;
  }
  return hidden;
}

}  // namespace

void L2Handler::ListL2Neighbors(Request& req, Response& res) {
  auto device = RequireUUID(res, QueryValue(req, "device_id"), "device_id", "device_id query parameter is required");
  if (!device) return;
  auto net = l2_.GetNetworkIDForDevice(req.ctx, *device);
  if (!net) return writeInternalError(res, net.error(), "resolve device network");
  if (net->empty())
    return writeErrorWithCode(res, 404, "NOT_FOUND", "device not found or has no network membership", "device_id");
  auto list = l2_.ListL2NeighborsByDevice(req.ctx, *device);
  if (!list) return writeInternalError(res, list.error(), "list l2 neighbors by device");
  writeJSON(res, 200, ToArray(*list));
}

void L2Handler::listL2NeighborsPaginated(Request& req, Response& res, const std::vector<std::string>& network_ids) {
  auto [term, mode] = parseSearchMode(req, QueryValue(req, "search"));
  const bool show_hidden = QueryValue(req, "show_hidden") == "true";
  ListParams p = parsePaginationParams(req);
  auto page = l2_.ListL2NeighborsByNetworksPaginated(req.ctx, network_ids, term, mode, p.sort, p.sort_dir,
                                                        show_hidden, p.limit, p.offset);
  if (!page) {
    // A pattern that only the database refuses is the caller's mistake, not ours.
    if (page.error().code() == Code::kInvalid) return writeError(res, 400, "invalid search pattern");
    return writeInternalError(res, page.error(), "list l2 neighbors by network");
  }
  const std::string name_mode = displayNameMode(req.ctx);
  json data = json::array();
  for (auto& n : page->Neighbors) {
    n.LocalHostname = resolveDisplayName(n.LocalHostname, "", n.LocalRouterID, name_mode, n.LocalSystemID);
    data.push_back(ToJSON(n));
  }
  json j;
  j["data"] = std::move(data);
  j["total"] = page->Summary.Total;
  j["limit"] = p.limit;
  j["offset"] = p.offset;
  j["summary"] = ToJSON(page->Summary);
  writeJSON(res, 200, j);
}

void L2Handler::ListL2NeighborsByNetwork(Request& req, Response& res) {
  // Path IDs are checked by the router.
  listL2NeighborsPaginated(req, res, {req.Param("networkID")});
}

void L2Handler::ListL2NeighborsScoped(Request& req, Response& res) {
  if (std::string net = QueryValue(req, "network_id"); !net.empty()) {
    auto id = ParseUUID(net);
    if (!id) return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
    return listL2NeighborsPaginated(req, res, {*id});
  }
  auto areas = resolveAreaIDs(res, req);
  if (!areas) return;
  for (const auto& a : *areas) {
    if (!ParseUUID(a)) return writeErrorWithCode(res, 400, kRequired, "area IDs must be UUIDs", "area_ids");
  }
  std::vector<std::string> nets;
  if (!areas->empty()) {
    auto found = routing_hierarchy_.ListNetworkIDsByAreaIDs(req.ctx, *areas);
    if (!found) return writeInternalError(res, found.error(), "resolve networks for l2 scope");
    nets = std::move(*found);
  }
  listL2NeighborsPaginated(req, res, nets);
}

void L2Handler::ListL2DiscoveredNeighbors(Request& req, Response& res) {
  auto net = RequireUUID(res, QueryValue(req, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  auto list = l2_.ListL2DiscoveredNeighbors(req.ctx, *net);
  if (!list) return writeInternalError(res, list.error(), "list l2 discovered neighbors");
  writeJSON(res, 200, ToArray(*list));
}

void L2Handler::GetL2Topology(Request& req, Response& res) {
  const std::optional<std::string> net = req.Param("networkID");
  std::vector<std::string> areas;
  const std::string raw = QueryValue(req, "area_ids");
  size_t start = 0;
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece = raw.substr(start, comma - start);
    const auto b = piece.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      piece = piece.substr(b, piece.find_last_not_of(" \t\r\n") - b + 1);
      auto id = ParseUUID(piece);
      if (!id) return writeErrorWithCode(res, 400, kRequired, "area_ids must be UUIDs", "area_ids");
      areas.push_back(*id);
    }
    start = comma + 1;
  }
  Result<store::L2Topology> topo = areas.empty() ? l2_.GetL2Topology(req.ctx, *net)
                                                 : l2_.GetL2TopologyByAreas(req.ctx, *net, areas);
  if (!topo) return writeInternalError(res, topo.error(), areas.empty() ? "get l2 topology" : "get l2 topology by areas");
  writeJSON(res, 200, ToJSON(*topo));
}

void L2Handler::GetL2TopologyGlobal(Request& req, Response& res) {
  auto topo = l2_.GetL2TopologyGlobal(req.ctx);
  if (!topo) return writeInternalError(res, topo.error(), "get l2 topology global");
  writeJSON(res, 200, ToJSON(*topo));
}

void L2Handler::SetL2NeighborHidden(Request& req, Response& res) {
  auto net = RequireUUID(res, QueryValue(req, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  auto id = ParseUUID(req.Param("id"));
  if (!id) return writeErrorWithCode(res, 400, kRequired, "id must be a UUID", "id");
  auto hidden = ReadHidden(req, res);
  if (!hidden) return;
  if (auto st = l2_.SetL2NeighborHiddenScoped(req.ctx, *id, *net, *hidden); !st)
    return writeInternalError(res, st.error(), "set l2 neighbor hidden");
  writeJSON(res, 200, json{{"hidden", *hidden}});
}

void L2Handler::SetL2NeighborHiddenByChassisID(Request& req, Response& res) {
  const std::string chassis = QueryValue(req, "chassis_id");
  const std::string net_text = QueryValue(req, "network_id");
  if (chassis.empty() || net_text.empty())
    return writeErrorWithCode(res, 400, kRequired, "chassis_id and network_id required", "query");
  auto net = ParseUUID(net_text);
  if (!net) return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
  auto hidden = ReadHidden(req, res);
  if (!hidden) return;
  auto n = l2_.SetL2NeighborHiddenByChassisID(req.ctx, chassis, *net, *hidden);
  if (!n) return writeInternalError(res, n.error(), "set l2 neighbor hidden by chassis");
  writeJSON(res, 200, json{{"updated", *n}});
}

void L2Handler::TriggerL2Crawl(Request& req, Response& res) {
  const std::string net = QueryValue(req, "network_id");
  if (!net.empty() && !ParseUUID(net))
    return writeErrorWithCode(res, 400, kRequired, "network_id must be a UUID", "network_id");
  bus::MessageBus* mb = messageBus();
  if (!mb) return writeError(res, 503, "message bus not available");
  if (auto st = bus::PublishJSON(*mb, bus::kL2CrawlTriggerSubject, bus::L2CrawlTriggerEvent{net}); !st)
    return writeInternalError(res, st.error(), "trigger l2 crawl");
  writeJSON(res, 202, json{{"message", "L2 crawl triggered"}});
}

void L2Handler::ResetL2Network(Request& req, Response& res) {
  const std::optional<std::string> net = req.Param("networkID");
  if (auto st = l2_.ResetL2DiscoveryForNetwork(req.ctx, *net); !st)
    return writeInternalError(res, st.error(), "reset l2 discovery for network");
  audit(req, "reset", "l2_discovery", *net);
  res.status = 204;
}

void L2Handler::ResetCrawlerQueue(Request& req, Response& res) {
  auto net = RequireUUID(res, QueryValue(req, "network_id"), "network_id", "network_id query parameter is required");
  if (!net) return;
  if (auto st = l2_.ResetCrawlerQueue(req.ctx, *net); !st)
    return writeInternalError(res, st.error(), "reset crawler queue");
  audit(req, "reset", "l2_crawler_queue", *net);
  res.status = 204;
}

void L2Handler::Bind(httpd::Bindings& b) {
  bindEndpoints<L2Handler>(b, this, {
      {"ListL2Neighbors", &L2Handler::ListL2Neighbors},
      {"ListL2NeighborsByNetwork", &L2Handler::ListL2NeighborsByNetwork},
      {"ListL2NeighborsScoped", &L2Handler::ListL2NeighborsScoped},
      {"ListL2DiscoveredNeighbors", &L2Handler::ListL2DiscoveredNeighbors},
      {"ResetCrawlerQueue", &L2Handler::ResetCrawlerQueue},
      {"GetL2TopologyGlobal", &L2Handler::GetL2TopologyGlobal},
      {"GetL2Topology", &L2Handler::GetL2Topology},
      {"SetL2NeighborHidden", &L2Handler::SetL2NeighborHidden},
      {"SetL2NeighborHiddenByChassisID", &L2Handler::SetL2NeighborHiddenByChassisID},
      {"TriggerL2Crawl", &L2Handler::TriggerL2Crawl},
      {"ResetL2Network", &L2Handler::ResetL2Network},
  });
}

}  // namespace lantix::api::handlers
