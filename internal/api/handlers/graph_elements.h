// The browser's drawing of a topology: a stored graph, the interfaces of its areas
// and the IS-IS enrichment become a list of graph elements: one node per device, one
// edge per group of parallel links (merged across protocols over the same interface
// pair or segment), and for a broadcast segment of three or more routers a
// pseudonode with one edge per attached router. Pure functions: no store, no state.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/store/interfaces.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

// One element: "group" ("nodes" or "edges"), "data" (keys sorted) and "classes"
// (left out when empty). An encoded element carries its data as text (as the tree
// dumps it, before the answer's HTML escaping); its Data then keeps at most what a later
// step of the conversion reads.
struct GraphElement {
  std::string Group;
  nlohmann::json Data = nlohmann::json::object();
  std::string Classes;
  std::string Text = {};
};

// How toGraphElements hands its elements over. kTrees: every element keeps its data as
// a tree, for callers that read it. kEncoded: each element that no later step of the
// conversion reads whole is encoded as soon as it is made and its tree let go, so that a
// large graph is never held as trees at once; such elements are for ElementsText and
// ElementsJSON only.
enum class ElementForm { kTrees, kEncoded };

nlohmann::ordered_json ElementsJSON(const std::vector<GraphElement>& elements);
// The answer text of ElementsJSON as the API writes it (HTML-sensitive characters
// escaped, a trailing newline), encoded one element at a time; each element's data is
// let go once written, so that no second tree of a large graph is made.
std::string ElementsText(std::vector<GraphElement> elements);
// The same array without the trailing newline, appended to `out` (a member of a larger
// answer); each element's text is let go once appended.
void AppendElementsText(std::string& out, std::vector<GraphElement> elements);

// opts: the naming mode ("hostname" when absent or empty), then the area colouring
// preference ("ospf" when absent or empty).
std::vector<GraphElement> toGraphElements(const store::TopologyGraph& graph, std::vector<store::Interface> area_ifaces,
                                          const std::vector<store::Interface>& extra_ifaces,
                                          const std::unordered_map<std::string, bool>& overloaded,
                                          const std::map<std::string, std::vector<std::string>>& area_addresses,
                                          const std::vector<std::string>& opts = {},
                                          ElementForm form = ElementForm::kTrees);

// Folds transit segments of three or more devices into pseudonodes.
std::vector<GraphElement> transformPseudonodes(std::vector<GraphElement> elements);

// Display name of a device by naming mode ("router_id", "hostname_ip", "dns",
// anything else: host name first).
std::string resolveDisplayName(std::string_view hostname, std::string_view dns_name, std::string_view router_id,
                               std::string_view mode, std::string_view system_id = {});

void mergeIfaceData(store::Interface& target, const store::Interface& source);
uint32_t areaToUint32(std::string_view label);
struct colorCandidate {
  std::string label, protocol;
};
std::string resolveColorArea(bool border, const std::vector<colorCandidate>& candidates,
                             const std::unordered_set<std::string>& backbone, std::string_view preferred);

}  // namespace lantix::api::handlers
