// The protocol-views group: the OSPF route lists and summaries of a scope of areas,
// its interfaces (merged per device, name and area label) and stub networks, the
// OSPF link-state database rebuilt from the stored topology and routes, the IS-IS
// LSP listing of an area, the address families of an IS-IS instance, and the SRv6
// and EIGRP data of a device or network. Sources: views_routes.cpp,
// views_interfaces.cpp, views_lsdb.cpp, views_isis.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/lsdb.h"
#include "internal/store/routes.h"
#include "internal/store/search.h"
#include "internal/store/topology.h"

namespace lantix::store {
class CollectorStore;
class EigrpStore;
class HierarchyStore;
class ISISStore;
class InterfaceStore;
class LSDBStore;
class RouteStore;
class RoutingHierarchyStore;
class SearchStore;
class SegmentRoutingStore;
class SnapshotStore;
class StubNetworkStore;
class TopologyStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

// ---- interface merging ----

// One interface as the area-scoped list shows it: the first row of its key with the
// later rows' addresses, names, timers and lowest positive cost folded in.
struct mergedInterface {
  store::Interface Row;
  std::string IPAddressV6;
  std::string MaskV6;
};

// Folds the rows of one physical interface (same device, interface name or "#index",
// and area label) into one, in the order the keys first appear. `labels`: area UUID
// to the area's own identifier. The rows' values move into the answer: `rows` is
// left for the caller to discard.
std::vector<mergedInterface> mergeInterfaces(std::vector<store::Interface>& rows,
                                             const std::unordered_map<std::string, std::string>& labels);
json mergedInterfaceJSON(const mergedInterface& m);

// ---- the rebuilt OSPF link-state database ----

// Everything the rebuild reads, as the store returned it. The rebuilt LSAs point into
// these rows, so they must outlive the result.
struct LSDBInputs {
  const std::vector<store::Device>* devices = nullptr;
  const std::vector<store::Interface>* interfaces = nullptr;
  const std::vector<store::StubNetwork>* stubs = nullptr;
  const std::vector<store::InterAreaRoute>* inter_area = nullptr;
  const std::vector<store::ASBREntry>* asbr = nullptr;
  const std::vector<store::ExternalRouteEvidence>* external = nullptr;
  // The stored headers of each area of the scope, in scope order.
  std::vector<const std::vector<store::LSDBHeader>*> headers;
  std::string name_mode;
  int64_t lsa_limit = 500;
};

// The stored headers of a scope, indexed for the two matches the rebuild makes: the
// exact one within an area (types 3, 4, 5, 7, with the RFC 2328 Appendix E form of a
// prefix's link-state ID as a second try), and the unique one over all areas (types
// 1 and 2: a key stored in two areas matches nothing).
class lsdbHeaderLookup {
 public:
  // `expected`: about how many headers will be added (sizes the table once).
  explicit lsdbHeaderLookup(size_t expected = 0);
  void addArea(const std::vector<store::LSDBHeader>& headers);
  const store::LSDBHeader* exact(std::string_view area_id, int type, std::string_view ls_id,
                                 std::string_view adv_router) const;
  const store::LSDBHeader* unique(int type, std::string_view ls_id, std::string_view adv_router) const;

 private:
  // One key (type, link-state ID before any "/", advertising router) over all areas:
  // its first header, the latest header of the first area that holds it, and how
  // often it occurs; further areas of the key are chained in `more_`.
  struct Slot {
    uint64_t hash = 0;
    const store::LSDBHeader* first = nullptr;
    const store::LSDBHeader* latest = nullptr;
    uint32_t count = 0;
    int32_t more = -1;
  };
  struct More {
    const store::LSDBHeader* latest;
    int32_t next;
  };
  const Slot* find(uint64_t hash, int type, std::string_view ls_id, std::string_view adv_router) const;
  void grow();
  std::vector<Slot> slots_;  // open addressing, a power of two long
  std::vector<More> more_;
  size_t used_ = 0;
};

// The header key text of one LSA ("%d:%s:%s", the link-state ID cut before its "/").
std::string lsdbHeaderKey(int type, std::string_view ls_id, std::string_view adv_router);
// The Appendix E link-state ID of an IPv4 prefix (host bits set); empty when none.
std::string appendixELSID(std::string_view prefix);
// The transit segment of an interface: address AND mask, "/", the mask as given.
std::string transitSegmentKey(std::string_view address, std::string_view mask);

// A link of a router LSA: an interface with a peer, or a stub network.
struct RouterLSALink {
  const store::Interface* iface = nullptr;
  const store::StubNetwork* stub = nullptr;
};
struct RouterLSA {
  const store::Device* device = nullptr;
  std::string_view hostname;
  const store::LSDBHeader* header = nullptr;
  uint32_t first_link = 0, link_count = 0;  // into LSDBResult::links
};
struct NetworkLSA {
  std::string_view link_state_id, adv_router, hostname, network_mask;
  std::vector<std::string_view> attached_routers;
  const store::LSDBHeader* header = nullptr;
};
struct SummaryLSAEntry {
  const store::InterAreaRoute* route = nullptr;
  std::string_view hostname;
  const store::LSDBHeader* header = nullptr;
};
struct ASBRSummaryEntry {
  const store::ASBREntry* entry = nullptr;
  std::string_view hostname;
  const store::LSDBHeader* header = nullptr;
};
struct ExternalLSAEntry {
  const store::ExternalRouteEvidence* route = nullptr;
  std::string_view hostname;
  const store::LSDBHeader* header = nullptr;
};

struct LSDBResult {
  std::vector<std::string> names;  // display names the entries point into
  std::vector<RouterLSALink> links;
  std::vector<RouterLSA> router_lsas;
  std::vector<NetworkLSA> network_lsas;
  std::vector<SummaryLSAEntry> summary_lsas;
  std::vector<ASBRSummaryEntry> asbr_summaries;
  std::vector<ExternalLSAEntry> external_lsas, nssa_externals;
  // Each list's length before the cap.
  int64_t router_full = 0, network_full = 0, summary_full = 0, asbr_full = 0, external_full = 0, nssa_full = 0;
};

// Rebuilds, sorts by link-state ID and caps each list at `lsa_limit`.
LSDBResult buildLSDB(const LSDBInputs& in);
// The answer's JSON (`now` ages the headers); `notice` is left out when empty.
json lsdbResponseJSON(const LSDBResult& r, std::string_view notice, Time now);

// ---- the group ----

class ViewsHandler : public GroupBase, private AreaScope {
 public:
  struct Stores {
    store::HierarchyStore& hierarchy;
    store::RoutingHierarchyStore& routing_hierarchy;
    store::RouteStore& routes;
    store::SearchStore& search;
    store::InterfaceStore& interfaces;
    store::StubNetworkStore& stubs;
    store::SnapshotStore& snapshots;
    store::LSDBStore& lsdb;
    store::CollectorStore& collectors;
    store::TopologyStore& topology;
    store::ISISStore& isis;
    store::SegmentRoutingStore& segment_routing;
    store::EigrpStore& eigrp;
  };
  ViewsHandler(HandlerContext& hc, Stores st) : GroupBase(hc), AreaScope(st.hierarchy, hc.log), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListInterAreaRoutes(Request& req, Response& res);
  void ListInterAreaRouteSummary(Request& req, Response& res);
  void ListExternalRoutes(Request& req, Response& res);
  void ListExternalRouteSummary(Request& req, Response& res);
  void ListASBREntries(Request& req, Response& res);

  void ListInterfacesByArea(Request& req, Response& res);
  void ListDeviceInterfaces(Request& req, Response& res);
  void ListStubNetworks(Request& req, Response& res);

  void GetLSDB(Request& req, Response& res);

  void GetISISLSDB(Request& req, Response& res);
  void GetISISAddressFamilies(Request& req, Response& res);
  void GetDeviceSRv6(Request& req, Response& res);
  void GetDeviceEIGRP(Request& req, Response& res);
  void GetNetworkEIGRPTopology(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListInterAreaRoutes, kListInterAreaRouteSummary, kListExternalRoutes, kListExternalRouteSummary, kListASBREntries, kListInterfacesByArea, kListStubNetworks, kListDeviceInterfaces, kGetISISLSDB, kGetISISAddressFamilies, kGetDeviceSRv6, kGetDeviceEIGRP, kGetNetworkEIGRPTopology, kGetLSDB;

 private:
  // Device ID to display name over the scope's graph; empty when the graph cannot be
  // read.
  std::unordered_map<std::string, std::string> buildDeviceMap(const Context& ctx,
                                                               const std::vector<std::string>& area_ids) const;
  // Area UUID to label; empty when the labels cannot be read.
  std::unordered_map<std::string, std::string> areaLabelsOrNone(const Context& ctx,
                                                                const std::vector<std::string>& area_ids) const;

  Stores stores_;
};

}  // namespace lantix::api::handlers
