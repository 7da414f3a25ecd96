#include "internal/paths/chain.h"

#include <map>

#include "internal/base/ipaddr.h"

namespace lantix::paths {

// The keys must match the codes returned by chainPreflight, or the user sees the bare code with a
// full stop instead of the sentence.
std::string chainFallbackDetail(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> kNotes = {
      {"protocol_not_modelled",
       "Lantix does not model this protocol's inter-area reachability hop-by-hop (IS-IS carries inter-level "
       "reachability differently from OSPF and has no Type-3 equivalent to persist, so Lantix stores nothing from "
       "which L1↔L2 route leaking could be reconstructed — an L1-only source in particular forwards on the "
       "attached-bit default toward its nearest L1/L2 router, not by end-to-end cost; EIGRP has its own observed "
       "chain)."},
      {"virtual_link_in_scope",
       "An area in scope carries a virtual link (RFC 2328 §16.3 transit-area paths are not modelled)."},
      {"summary_data_unavailable",
       "The Type-3 summary data could not be read, so no router's inter-area candidate set can be reconstructed."},
      {"no_intra_area_host_anchor",
       "No matching intra-area host route is available for this model's selected destination address, so its "
       "hop-by-hop route cannot be reconstructed."},
      {"multi_instance_address_family",
       "A router on the path runs two protocol instances that can both carry this address family, and the "
       "administrative-distance race between them is not modelled."},
      {"protocol_instance_out_of_scope",
       "The protocol instance's areas are not all in the selected scope, so a router's summary-LSA view cannot be "
       "reconstructed."},
      {"destination_address_unresolvable", "The destination has no resolvable router-id address."},
  };
  auto it = kNotes.find(code);
  return it == kNotes.end() ? code + "." : it->second;
}

void markChainFallback(PathInfo* path, const std::string& code) {
  if (path == nullptr) return;
  path->PathModel = "spf";
  // An earlier note is more specific to the path and is kept, although the model name is
  // overwritten regardless.
  if (path->ModelNote.empty()) path->ModelNote = chainFallbackDetail(code);
}

// The first obstacle found is returned, so order matters: the target's address and anchor come
// first, then the areas of the source, then those of the target. A virtual link in a source area
// is thus reported ahead of an unsupported protocol in a target area.
std::string chainPreflight(const PerAreaData& m, const std::string& from, const std::string& to) {
  if (!ParseIPAddr(m.routerIDOf(to))) return "destination_address_unresolvable";
  if (m.destAnchorAreas(to).empty()) return "no_intra_area_host_anchor";
  for (const std::string* device : {&from, &to}) {
    for (const auto& area : m.areasOf(*device)) {
      // The hierarchy's protocol, when set, overrides the one in areaProtocols. If both are empty
      // the area passes the protocol test.
      std::string proto = m.lookup(m.areaProtocols, area);
      if (const store::AreaHierarchy* h = m.hierarchyOf(area); h != nullptr && !h->Protocol.empty())
        proto = h->Protocol;
      if (!proto.empty() && proto != "ospf" && proto != "ospfv2" && proto != "ospfv3") return "protocol_not_modelled";
      auto g = m.graphs.find(area);
      // An area without a graph has no links to inspect, but its protocol has already been checked
      // above.
      if (g == m.graphs.end()) continue;
      for (const auto& l : g->second->Links)
        if (l.LinkType == store::kLinkTypeVirtualLink) return "virtual_link_in_scope";
    }
  }
  return "";
}

namespace {

// Without a chain model every direction keeps its shortest-path answer.
class spfOnlyContext final : public ChainContext {
 public:
  // Both device names are ignored. A missing path stays missing, and the empty strings say that no
  // address was resolved.
  ChainAnswer chainOrSPF(const std::string&, const std::string&, std::optional<PathInfo> spf) override {
    if (spf) spf->PathModel = "spf";
    return ChainAnswer{std::move(spf), "", ""};
  }
};

}  // namespace

std::unique_ptr<ChainContext> newChainCtx(ForwardingChains* chains, const Context& ctx, store::Store* st,
                                          const PerAreaData& m, Time at, const std::string& protocol) {
  if (chains != nullptr && st != nullptr) {
    // The model may decline by returning null; control then falls through to the shortest-path
    // context, so the result is never null.
    if (auto c = chains->newChainCtx(ctx, *st, m, at, protocol)) return c;
  }
  return std::make_unique<spfOnlyContext>();
}

}  // namespace lantix::paths
