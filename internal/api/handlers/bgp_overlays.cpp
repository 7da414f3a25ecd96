// The service overlays of one network: EVPN services and Ethernet segments as the BMP
// feed recorded them, and MPLS TE tunnels as the SNMP poller did. The roll-ups are
// the store's; these views validate the filters and write what it returns.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/store/errors.h"
#include "internal/store/evpn.h"
#include "internal/store/mpls.h"
#include "internal/store/mpls_vpn.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

// What the EVPN answers share: a service grouped from the observations that share a
// route target, one member per PE.
constexpr std::string_view kEVPNServiceSchema = R"({"type":"object",
  "required":["name","service_kind","encap","rds","rts","members","mac_count","stale","observations","instance_ids"],
  "properties":{"name":{"type":"string"},"service_kind":{"type":"string","enum":["elan","vpws"]},
    "encap":{"type":"string","enum":["","mpls","vxlan","srv6"],"description":"The encapsulation advertised; empty when none was."},
    "rds":{"type":"array","items":{"type":"string"},"description":"The route distinguishers of its observations."},
    "rts":{"type":"array","items":{"type":"string"},"description":"The route targets that join them."},
    "members":{"type":"array","items":{"type":"object","required":["pe_addr","vni_or_label","mac_count","ip_count","oper"],
      "properties":{"srv6_services":{"type":"array","items":{"$ref":"#/components/schemas/SRv6Service"}},
        "pe_addr":{"type":"string"},"pe_device_id":{"type":"string","format":"uuid","description":"Left out while the PE's address resolves to no device."},
        "vni_or_label":{"type":"integer","minimum":0,"description":"The VNI (VXLAN) or MPLS label."},
        "mac_count":{"type":"integer","minimum":0},"ip_count":{"type":"integer","minimum":0},
        "oper":{"type":"boolean","description":"False after the PE withdrew its routes."}}}},
    "mac_count":{"type":"integer","minimum":0},
    "stale":{"type":"boolean","description":"An observation is from before a gap in the monitoring."},
    "observations":{"type":"integer","minimum":1},
    "instance_ids":{"type":"array","items":{"type":"string","format":"uuid"},
      "description":"The IDs of its observations (what GET /evpn/instances/{id} takes)."}}})";

// This schema serves two answers, the list from ListEVPNSegments and the segments array inside the
// single instance's answer, so a change here alters both. pe_device_id is not among the required
// fields, so a PE may be listed with its address alone.
constexpr std::string_view kEVPNSegmentSchema = R"({"type":"object","required":["esi","pes"],
  "properties":{"esi":{"type":"string","description":"The Ethernet segment identifier."},
    "pes":{"type":"array","items":{"type":"object","required":["pe_addr"],
      "properties":{"pe_addr":{"type":"string"},"pe_device_id":{"type":"string","format":"uuid"}}}}}})";

// The text goes into the answer of kGetEVPNInstance as an argument of fmt::format, not as part of
// the format string, so its braces stay single. collector_id, entity_id and router_id are listed
// as properties but not as required, so a client has to cope without them.
constexpr std::string_view kEVPNEventSchema = R"({"type":"object",
  "required":["id","event_time","area_id","event_type","entity_type","detail"],
  "properties":{"id":{"type":"string"},"event_time":{"type":"string","format":"date-time"},"area_id":{"type":"string"},
    "collector_id":{"type":"string"},"event_type":{"type":"string","description":"e.g. evpn_pe_lost."},
    "entity_type":{"type":"string"},"entity_id":{"type":"string"},"router_id":{"type":"string"},
    "detail":{"type":"object","additionalProperties":true,
      "description":"What changed; its fields depend on the event type (for EVPN events the RD, PE and MAC concerned)."}}})";

// One device's observation of an MPLS TE tunnel; the codes are the MIB's.
constexpr std::string_view kMPLSTunnelSchema = R"({"type":"object",
  "required":["id","network_id","tunnel_index","active_instance","ingress_lsr_id","egress_lsr_id","observed_by_device_id",
    "tunnel_role","name","admin_status","oper_status","signalling_proto","bandwidth_bps","first_seen","last_seen","updated_at"],
  "properties":{"id":{"type":"string","format":"uuid"},"network_id":{"type":"string","format":"uuid"},
    "area_id":{"type":"string","format":"uuid"},"tunnel_index":{"type":"integer"},"active_instance":{"type":"integer"},
    "ingress_lsr_id":{"type":"string","description":"The head end's LSR ID (an address)."},
    "egress_lsr_id":{"type":"string","description":"The tail end's LSR ID (an address)."},
    "headend_device_id":{"type":"string","format":"uuid","description":"Left out while the ingress LSR ID resolves to no device."},
    "tailend_device_id":{"type":"string","format":"uuid","description":"Left out while the egress LSR ID resolves to no device."},
    "observed_by_device_id":{"type":"string","format":"uuid","description":"The device whose agent reported the tunnel."},
    "tunnel_role":{"type":"integer","description":"The observer's role: 1 head, 2 transit, 3 tail, 4 head and tail."},
    "name":{"type":"string"},"admin_status":{"type":"integer","description":"1 up, 2 down, 3 testing."},
    "oper_status":{"type":"integer","description":"1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 not present, 7 lower layer down."},
    "signalling_proto":{"type":"integer","description":"1 none, 2 RSVP, 3 CR-LDP, 4 other; 0 not known."},
    "bandwidth_bps":{"type":"integer","minimum":0,"description":"Bits per second; 0 when not reported."},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "updated_at":{"type":"string","format":"date-time"}}})";

// One PE's observation of a VRF.
constexpr std::string_view kL3VPNVRFSchema = R"({"type":"object",
  "required":["id","network_id","device_id","vrf_name","rd","description","oper_status","admin_status",
    "active_interfaces","associated_interfaces","first_seen","last_seen","updated_at"],
  "properties":{"id":{"type":"string","format":"uuid"},"network_id":{"type":"string","format":"uuid"},
    "area_id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid","description":"The PE."},
    "vrf_name":{"type":"string"},"rd":{"type":"string","description":"The route distinguisher."},"description":{"type":"string"},
    "oper_status":{"type":"integer","description":"1 up, 2 down."},"admin_status":{"type":"integer","description":"1 up, 2 down, 3 testing."},
    "active_interfaces":{"type":"integer","minimum":0},"associated_interfaces":{"type":"integer","minimum":0},
    "route_count":{"type":"integer","minimum":0,"description":"Left out when the agent reports none."},
    "route_targets":{"type":"array","description":"Given by the single VRF's answer; left out when none.",
      "items":{"type":"object","required":["rt_value","rt_type"],
        "properties":{"rt_value":{"type":"string"},"rt_type":{"type":"integer","description":"1 import, 2 export, 3 both."},
          "address_family":{"type":"string"}}}},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "updated_at":{"type":"string","format":"date-time"}}})";

// One PE's observation of a pseudowire (one row of its agent's table).
constexpr std::string_view kPseudowireSchema = R"({"type":"object",
  "required":["id","network_id","device_id","pw_index","pw_id","pw_type","psn_type","peer_addr","name","admin_status",
    "oper_status","mib_source","first_seen","last_seen","updated_at"],
  "properties":{"id":{"type":"string","format":"uuid"},"network_id":{"type":"string","format":"uuid"},
    "area_id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid","description":"The PE."},
    "pw_index":{"type":"integer","description":"The agent's row index."},"pw_id":{"type":"integer","minimum":0},
    "pw_type":{"type":"integer","description":"The IANA pseudowire type (4 ethernet tagged, 5 ethernet); 0 not negotiated."},
    "psn_type":{"type":"integer","description":"The packet network type (1 MPLS)."},
    "owner":{"type":"integer","description":"1 manual (static), 2 maintenance protocol (LDP); left out when not reported."},
    "peer_addr":{"type":"string"},"peer_device_id":{"type":"string","format":"uuid","description":"Left out while the peer's address resolves to no device."},
    "name":{"type":"string"},"descr":{"type":"string"},
    "admin_status":{"type":"integer","description":"1 up, 2 down, 3 testing."},
    "oper_status":{"type":"integer","description":"pwOperStatus: 1 up, 2 down, 3 testing, 4 dormant, 5 not present, 6 lower layer down."},
    "inbound_oper_status":{"type":"integer"},"outbound_oper_status":{"type":"integer"},
    "mib_source":{"type":"integer","description":"The MIB the row was read from: 1 the standard PW MIB, 2 the vendor's draft MIB."},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "updated_at":{"type":"string","format":"date-time"}}})";

}  // namespace

// The work is declared as a stream because ListEVPNInstances leaves a callable in res.stream that
// goes on reading the store while the body is written. The endpoints whose handlers finish their
// reading before they return use httpd::kStoreRead instead.
const Endpoint BGPViewsHandler::kListEVPNInstances = {
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "A network's EVPN instances",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The network's EVPN services, each grouped from the observations that share a route target, by name.",
                 .schema = httpd::ArrayOf(kEVPNServiceSchema)}},
    .errors = {400, 404, 500},
};

namespace {

// The services of a plan read at once: whole services of at most this many
// observations together (one service, however large, at least), so that what a page
// holds follows its rows, not the number of services.
constexpr size_t kEVPNObservationsPerPage = 500;
// The Ethernet segments read at once, in ESIs.
constexpr int kEVPNSegmentsPerPage = 1000;

// The services of `plan` from position `at` that one page reads.
std::vector<std::vector<std::string>> NextServicePage(const std::vector<std::vector<std::string>>& plan, size_t& at) {
  // Services are taken in plan order and `at` is left on the first one not taken, so the next call
  // goes on from there. Once `at` has reached the end of the plan, the page comes back empty and
  // `at` stays where it is.
  std::vector<std::vector<std::string>> page;
  size_t observations = 0;
  // The sum is tested before a service is added, so a page may hold exactly 500 observations. With
  // services of 300, 150 and 100 the first page takes two (450), since 550 would be too many, and
  // the third opens the next page. page.empty() lets a service of 800 through on its own; without
  // it the loop would take nothing, `at` would stand still and the caller's loop would not end.
  while (at < plan.size() && (page.empty() || observations + plan[at].size() <= kEVPNObservationsPerPage)) {
    observations += plan[at].size();
    // The entry is copied because the plan is const here. The increment inside the index is the
    // one place where the caller's position moves, so it has to stay paired with the push.
    page.push_back(plan[at++]);
  }
  return page;
}

}  // namespace

// Control runs in two stages. The handler makes the plan, reads the first page and can still
// answer with an error status; the callable it leaves in res.stream writes that page and then
// reads and writes the rest in turn. The callable holds its own copies or shared pointers of what
// it needs, apart from the store, which it keeps by reference and which must therefore outlive the
// stream.
void BGPViewsHandler::ListEVPNInstances(Request& req, Response& res) {
  const Input in(req, kListEVPNInstances);
  // The grouping is decided first; the services' members are then read a page at a
  // time as the answer is written, so that a network of many services is never held
  // whole. The first page is read before the status is given: a read that fails
  // there (a locked table, the database gone) is still answered as the failure.
  auto plan = st_.evpn.PlanEVPNServices(req.ctx, in.Path("networkID"));
  // Only this call is given the network ID from the path, so only its error goes through
  // callerInput. The page reads work from what the plan returned, and their errors are reported as
  // they are.
  if (!plan) return writeInternalError(res, callerInput(plan.error()), "list evpn instances");
  // The position is an index into the plan, not a count of observations. NextServicePage takes it
  // by reference, so after a first page of two services it is 2.
  size_t at = 0;
  auto first = st_.evpn.ReadEVPNServices(req.ctx, NextServicePage(*plan, at));
  // This is the last point at which a failed read can change the status. Nothing of the answer has
  // been set yet, so the error writer starts from an untouched response.
  if (!first) return writeInternalError(res, first.error(), "list evpn instances");
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  // The first page travels in a shared pointer, so that copying the callable copies a pointer and
  // not the rows.
  auto held = std::make_shared<std::vector<store::EVPNInstanceRollup>>(std::move(*first));
  // `at` is captured after the first page has moved it on; a capture of the starting 0 would send
  // the first page twice. Moving *plan into the shared pointer likewise has to come after
  // NextServicePage has read it above. The lambda is mutable because the later calls of
  // NextServicePage advance its own copy of `at`.
  res.stream = [plan = std::make_shared<const std::vector<std::vector<std::string>>>(std::move(*plan)), held, at,
                &evpn = st_.evpn, ctx = req.ctx, log = log_](httpd::BodyWriter& w) mutable {
    JSONArrayWriter out(w);
    // Moving the rows out of the holder makes the callable good for one run: a second run would
    // find the first page empty.
    std::vector<store::EVPNInstanceRollup> page = std::move(*held);
    while (true) {
      // The loop writes first and reads afterwards, since it starts with a page in hand. When Add
      // returns false the stream stops at once, without reading another page and without calling
      // Finish.
      for (const auto& s : page)
        if (!out.Add(s)) return false;
      // The end is decided by the position in the plan, not by how many rows the last read gave. A
      // page that comes back short or empty therefore does not end the answer early. With an empty
      // plan the loop leaves here on its first pass and only Finish is left to run.
      if (at >= plan->size()) break;
      // The written rows are dropped before the next read, so that the rows of two pages are not
      // held at the same time.
      page.clear();
      // A client gone or the deadline passed: no page more is read.
      if (ctx.Done()) {
        // This is logged as a warning because the request ended, not because the store failed; a
        // failed read below is logged as an error.
        log.Warn("list evpn instances: stream ended early", {logging::String("error", "context done")});
        return false;
      }
      auto next = evpn.ReadEVPNServices(ctx, NextServicePage(*plan, at));
      if (!next) {
        // The status is sent: the answer ends without its closing bracket and its
        // last chunk, which the client sees as cut off.
        log.Error("list evpn instances", {logging::String("error", next.error().message())});
        return false;
      }
      page = std::move(*next);
    }
    // Finish runs only when the whole plan has been written, and its result becomes the result of
    // the stream. The early exits skip it on purpose, so that a partial list does not look
    // complete.
    return out.Finish();
  };
}

// In the format string a doubled brace stands for one literal brace, and the three single pairs
// are filled in order: the service schema, the array of segments, the event schema. A new literal
// brace must be doubled too. allOf joins the service's own fields with the two added here, so the
// single answer follows any change to kEVPNServiceSchema.
const Endpoint BGPViewsHandler::kGetEVPNInstance = {
    .holds = httpd::kStoreRead,
.summary = "One EVPN instance",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The service the observation belongs to, with its Ethernet segments and its latest events.",
                 .schema = fmt::format(R"({{"allOf":[{},{{"type":"object","required":["segments","recent_events"],
                     "properties":{{"segments":{},"recent_events":{{"type":"array","items":{}}}}}}}]}})",
                                       kEVPNServiceSchema, httpd::ArrayOf(kEVPNSegmentSchema), kEVPNEventSchema)}},
    .errors = {400, 404, 500},
};

// The ID is that of one observation, as given in the instance_ids of the list, and not of a
// service. Any observation of a service can therefore be used to ask for it.
void BGPViewsHandler::GetEVPNInstance(Request& req, Response& res) {
  // The Input is built with this handler's own endpoint constant. A handler copied from another
  // one needs that constant changed as well as the store call.
  const Input in(req, kGetEVPNInstance);
  auto d = st_.evpn.GetEVPNInstance(req.ctx, in.Path("id"));
  // Lookups by ID go through writeLookupError, which is given one text for the record that is not
  // found and another for the failed operation. The return keeps *d from being read when there is
  // no value.
  if (!d) return writeLookupError(res, d.error(), "evpn instance not found", "get evpn instance");
  writeJSON(res, 200, ToJSON(*d));
}

// The work kind is the streaming one here too, since ListEVPNSegments reads its later pages from
// inside res.stream.
const Endpoint BGPViewsHandler::kListEVPNSegments = {
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "A network's EVPN Ethernet segments",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The network's Ethernet segments, each with the PEs attached to it.",
                 .schema = httpd::ArrayOf(kEVPNSegmentSchema)}},
    .errors = {400, 404, 500},
};

// The paging here goes by key and needs no plan: each read asks for up to 1000 segments after the
// last ESI written. It relies on the store returning them in ESI order and leaving out the given
// ESI itself; otherwise segments would be repeated or skipped.
void BGPViewsHandler::ListEVPNSegments(Request& req, Response& res) {
  const Input in(req, kListEVPNSegments);
  // A page of segments at a time, the first read before the status is given (as the
  // services above).
  const std::string network = in.Path("networkID");
  // std::nullopt stands for the start of the list, as there is no last ESI yet. This is also the
  // first use of the network ID from the path, so its error goes through callerInput.
  auto first = st_.evpn.ListEVPNSegmentsAfter(req.ctx, network, std::nullopt, kEVPNSegmentsPerPage);
  if (!first) return writeInternalError(res, callerInput(first.error()), "list evpn segments");
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  auto held = std::make_shared<std::vector<store::EVPNSegmentRollup>>(std::move(*first));
  // The network ID is captured as a string of its own, because `in` is a local of the handler and
  // is gone when the handler returns. No mutable is needed: the captured pointer is const inside
  // the lambda, but the vector it points to is not, so the rows can still be moved out.
  res.stream = [held, network, &evpn = st_.evpn, ctx = req.ctx, log = log_](httpd::BodyWriter& w) {
    JSONArrayWriter out(w);
    std::vector<store::EVPNSegmentRollup> page = std::move(*held);
    while (true) {
      for (const auto& s : page)
        if (!out.Add(s)) return false;
      // A page that is not full is the last one. With 1500 segments the second read gives 500 and
      // the loop ends; with exactly 2000 a third read is made, gives nothing and ends it. The
      // limit passed to the store and the one compared here must stay the same constant, or the
      // list would stop early or read on needlessly.
      if (page.size() < static_cast<size_t>(kEVPNSegmentsPerPage)) break;
      // The ESI is copied before the page is cleared, since a reference into the page would dangle
      // afterwards. page.back() has an element to return because only a full page gets this far.
      const std::string after = page.back().ESI;
      page.clear();
      // The context is checked between pages and not for each row, so a page already in memory is
      // still offered to the writer in full.
      if (ctx.Done()) {
        log.Warn("list evpn segments: stream ended early", {logging::String("error", "context done")});
        return false;
      }
      auto next = evpn.ListEVPNSegmentsAfter(ctx, network, after, kEVPNSegmentsPerPage);
      if (!next) {
        log.Error("list evpn segments", {logging::String("error", next.error().message())});
        return false;
      }
      page = std::move(*next);
    }
    return out.Finish();
  };
}

// checked_by_handler marks the parameters whose values ListMPLSTunnels tests itself, with its own
// messages. A value added to one of these enumerations must be added to the matching test in the
// handler too, or it is still answered with 400.
const Endpoint BGPViewsHandler::kListMPLSTunnels = {
    .holds = httpd::kStoreRead,
.summary = "A network's MPLS tunnels",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state.", .enumeration = {"up", "down"}, .checked_by_handler = true},
         {.name = "role", .description = "Only tunnels where the device has this role.", .enumeration = {"head", "transit", "tail"}, .checked_by_handler = true},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "include", .description = "Extra parts of the answer, separated by commas."}}, kPageParams()}),
    .answers = {{.status = 200,
                 .description = "One page of the tunnel observations (one row per observing device and tunnel).",
                 .schema = httpd::PageOf("MPLSTunnelPage", kMPLSTunnelSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListMPLSTunnels(Request& req, Response& res) {
  const Input in(req, kListMPLSTunnels);
  const std::string status = Q(in, "status");
  // The comparison is exact, so "UP" is refused, while an empty status passes and means no filter.
  // Each failed test returns at once: if status and role are both wrong, the client is told about
  // status only.
  if (!status.empty() && status != "up" && status != "down")
    return writeError(res, 400, "status must be 'up' or 'down'");
  const std::string role = Q(in, "role");
  if (!role.empty() && role != "head" && role != "transit" && role != "tail")
    return writeError(res, 400, "role must be 'head', 'transit', or 'tail'");
  const Page p = parsePagination(in);
  // AllObservations is derived from two parameters. role=transit or role=tail sets it even without
  // include, as these roles ask for rows seen from elsewhere than the head end; with role=head or
  // no role, include=transit has to ask for it.
  store::MPLSTunnelListFilter f{.DeviceID = Q(in, "device_id"),
                                .Status = status,
                                .Role = role,
                                .AllObservations = Q(in, "include") == "transit" || role == "transit" || role == "tail",
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.mpls.ListMPLSTunnels(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, callerInput(page.error()), "list mpls tunnels");
  // The limit and offset in the answer are the parsed ones and not those of the filter. An offset
  // of 3000000000 is given to the store as 2147483647, where a bare cast to int would wrap to a
  // negative number, but is handed to the answer as 3000000000.
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

// The answer uses the same schema as the rows of the list, so a field added to kMPLSTunnelSchema
// is announced for both, and both must then supply it.
const Endpoint BGPViewsHandler::kGetMPLSTunnel = {
    .holds = httpd::kStoreRead,
.summary = "One MPLS tunnel",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The tunnel observation.",
                 .schema = std::string(kMPLSTunnelSchema)}},
    .errors = {400, 404, 500},
};

// The ID names one row, that is one device's observation. The same tunnel seen by another device
// is a different record with its own ID.
void BGPViewsHandler::GetMPLSTunnel(Request& req, Response& res) {
  const Input in(req, kGetMPLSTunnel);
  auto t = st_.mpls.GetMPLSTunnel(req.ctx, in.Path("id"));
  if (!t) return writeLookupError(res, t.error(), "mpls tunnel not found", "get mpls tunnel");
  writeJSON(res, 200, ToJSON(*t));
}

// ---- L3VPN VRFs and services, pseudowires, VPWS and VPLS ----

namespace {

// "", "up" or "down" exactly; nothing after answering 400.
bool StatusFilter(Response& res, const std::string& status) {
  // The test is shared by the VRF and pseudowire lists. ListMPLSTunnels stands above this function
  // and makes the same test inline, so a new status value has to be added in both places.
  if (status.empty() || status == "up" || status == "down") return true;
  writeError(res, 400, "status must be 'up' or 'down'");
  return false;
}

}  // namespace

// status is tested by StatusFilter, whereas the l3vpn and device_id values go into the store's
// filter as they came.
const Endpoint BGPViewsHandler::kListL3VPNVRFs = {
    .holds = httpd::kStoreRead,
.summary = "A network's L3VPN VRFs",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state.", .enumeration = {"up", "down"}, .checked_by_handler = true},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "l3vpn", .description = "Only the VRFs of this VPN."}}, kPageParams()}),
    .answers = {{.status = 200,
                 .description = "One page of the VRF observations (one row per PE and VRF name), without their route targets.",
                 .schema = httpd::PageOf("L3VPNVRFPage", kL3VPNVRFSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListL3VPNVRFs(Request& req, Response& res) {
  const Input in(req, kListL3VPNVRFs);
  const std::string status = Q(in, "status");
  // When StatusFilter returns false it has already written the 400, so the handler must leave at
  // once; going on would write a second answer into the same response.
  if (!StatusFilter(res, status)) return;
  const Page p = parsePagination(in);
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // these lines cannot be reordered freely. The offset is clamped before the cast, so a larger
  // value becomes 2147483647 and stays positive. The limit is cast without a clamp and has to fit
  // an int when it comes from parsePagination.
  store::MPLSL3VPNVRFFilter f{.DeviceID = Q(in, "device_id"),
                              .L3VPN = Q(in, "l3vpn"),
                              .Status = status,
                              .Limit = static_cast<int>(p.limit),
                              .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListL3VPNVRFs(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, callerInput(page.error()), "list l3vpn vrfs");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

// The endpoint takes no page parameters, because a service is a group of VRFs and the answer gives
// the groups as one array. total_routes and a site's route_count are not required fields, which
// keeps "not reported" apart from a count of 0.
const Endpoint BGPViewsHandler::kListL3VPNs = {
    .holds = httpd::kStoreRead,
.summary = "A network's L3VPNs",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The network's L3VPN services, each grouped from the VRFs that share route targets.",
                 .schema = httpd::ArrayOf(R"({"type":"object",
                   "required":["name","topology","route_targets","site_count","oper_status","sites"],
                   "properties":{"name":{"type":"string"},"topology":{"type":"string","enum":["mesh","hub-spoke"]},
                     "route_targets":{"type":"array","items":{"type":"string"}},
                     "site_count":{"type":"integer","minimum":0},
                     "total_routes":{"type":"integer","minimum":0,"description":"The sum of the sites' route counts; left out when none reports one."},
                     "oper_status":{"type":"integer","description":"1 up when every site is up, else the worst site's status (2 down)."},
                     "sites":{"type":"array","items":{"type":"object",
                       "required":["device_id","vrf_name","rd","role","oper_status"],
                       "properties":{"device_id":{"type":"string","format":"uuid","description":"The PE."},
                         "vrf_name":{"type":"string"},"rd":{"type":"string","description":"The route distinguisher."},
                         "role":{"type":"string","enum":["mesh","hub","spoke"]},
                         "oper_status":{"type":"integer","description":"1 up, 2 down."},
                         "route_count":{"type":"integer","minimum":0}}}}}})")}},
    .errors = {400, 404, 500},
};

// The list is read and turned into JSON as a whole before the answer is written, so its memory
// grows with the network, unlike the streamed EVPN lists. In return a failed read can always be
// answered with an error status.
void BGPViewsHandler::ListL3VPNs(Request& req, Response& res) {
  const Input in(req, kListL3VPNs);
  auto list = st_.vpn.ListL3VPNs(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, callerInput(list.error()), "list l3vpns");
  writeJSON(res, 200, ToArray(*list));
}

// One schema covers this answer and the rows of the VRF list. That works because route_targets is
// not a required field: the list leaves it out and this answer may carry it.
const Endpoint BGPViewsHandler::kGetL3VPNVRF = {
    .holds = httpd::kStoreRead,
.summary = "One L3VPN VRF",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The VRF observation with its route targets.",
                 .schema = std::string(kL3VPNVRFSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetL3VPNVRF(Request& req, Response& res) {
  const Input in(req, kGetL3VPNVRF);
  auto v = st_.vpn.GetL3VPNVRF(req.ctx, in.Path("id"));
  if (!v) return writeLookupError(res, v.error(), "l3vpn vrf not found", "get l3vpn vrf");
  writeJSON(res, 200, ToJSON(*v));
}

// pw_id is declared as an integer but marked checked_by_handler, so ListMPLSPseudowires parses the
// text and words the 400 itself. The minimum of 0 here and the test for negative values there
// state the same rule and must change together.
const Endpoint BGPViewsHandler::kListMPLSPseudowires = {
    .holds = httpd::kStoreRead,
.summary = "A network's pseudowires",
    .params = Params({{PathParam("networkID", "The network's ID."),
         {.name = "status", .description = "Only records in this state.", .enumeration = {"up", "down"}, .checked_by_handler = true},
         {.name = "pw_id", .type = ParamType::kInteger, .description = "Only this pseudowire ID.", .minimum = 0, .checked_by_handler = true},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."}}, kPageParams()}),
    .answers = {{.status = 200,
                 .description = "One page of the pseudowire observations (one row per PE and agent row).",
                 .schema = httpd::PageOf("PseudowirePage", kPseudowireSchema)}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::ListMPLSPseudowires(Request& req, Response& res) {
  const Input in(req, kListMPLSPseudowires);
  const std::string status = Q(in, "status");
  if (!StatusFilter(res, status)) return;
  int64_t pw_id = 0;
  // The text lives in the if statement, so the pointers from from_chars stay valid for the tests
  // inside it. An empty value skips the parsing and leaves pw_id at 0.
  if (const std::string text = Q(in, "pw_id"); !text.empty()) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pw_id);
    // from_chars stops at the first character it cannot use, so success alone is not enough: "42x"
    // parses as 42, and only the comparison of `end` with the end of the text refuses it. "abc"
    // and a number too large for int64_t are caught by ec, and "-1" by the last test. A leading
    // space or plus sign is refused as well, since from_chars skips neither.
    if (ec != std::errc() || end != text.data() + text.size() || pw_id < 0) {
      return writeError(res, 400, "pw_id must be a non-negative integer");
    }
  }
  const Page p = parsePagination(in);
  // The filter is built only after both checks have passed, so the store is not asked anything for
  // a request that is answered with 400.
  store::MPLSPseudowireFilter f{.DeviceID = Q(in, "device_id"),
                                .PWID = pw_id,
                                .Status = status,
                                .Limit = static_cast<int>(p.limit),
                                .Offset = static_cast<int>(std::min<int64_t>(p.offset, INT32_MAX))};
  auto page = st_.vpn.ListMPLSPseudowires(req.ctx, in.Path("networkID"), f);
  if (!page) return writeInternalError(res, callerInput(page.error()), "list mpls pseudowires");
  writePaginated(res, 200, ToArray(page->first), page->second, p.limit, p.offset);
}

// The schema is that of the list's rows. The constant is a string_view, so it is copied into a
// std::string for the field.
const Endpoint BGPViewsHandler::kGetMPLSPseudowire = {
    .holds = httpd::kStoreRead,
.summary = "One pseudowire",
    .params = Params({{PathParam("id", "The record's ID.")}}),
    .answers = {{.status = 200, .description = "The pseudowire observation.",
                 .schema = std::string(kPseudowireSchema)}},
    .errors = {400, 404, 500},
};

// The ID is the record's own UUID, not the pw_id, which the PEs at both ends can report for the
// same pseudowire.
void BGPViewsHandler::GetMPLSPseudowire(Request& req, Response& res) {
  const Input in(req, kGetMPLSPseudowire);
  auto pw = st_.vpn.GetMPLSPseudowire(req.ctx, in.Path("id"));
  if (!pw) return writeLookupError(res, pw.error(), "pseudowire not found", "get mpls pseudowire");
  writeJSON(res, 200, ToJSON(*pw));
}

// endpoints is fixed at two items even for a half wire, so a client can rely on both positions.
// The far end then shows oper_status 0, which is none of the pwOperStatus codes and so cannot be
// mistaken for a reported state.
const Endpoint BGPViewsHandler::kListVPWSWires = {
    .holds = httpd::kStoreRead,
.summary = "A network's VPWS wires",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The network's point-to-point services: two pseudowire rows that name each other, or one alone (a half wire).",
                 .schema = httpd::ArrayOf(R"({"type":"object",
                   "required":["name","pw_id","signaling","endpoints","oper_status","half_wire"],
                   "properties":{"name":{"type":"string"},"pw_id":{"type":"integer","minimum":0},
                     "signaling":{"type":"string","enum":["static","ldp","unknown"]},
                     "endpoints":{"type":"array","minItems":2,"maxItems":2,
                       "description":"The two ends; the far end of a half wire has only its address.",
                       "items":{"type":"object","required":["oper_status"],
                         "properties":{"device_id":{"type":"string","format":"uuid"},"peer_addr":{"type":"string"},
                           "name":{"type":"string"},"oper_status":{"type":"integer","description":"The pseudowire's pwOperStatus (1 up, 2 down, …); 0 for the unobserved end of a half wire."}}}},
                     "oper_status":{"type":"integer","description":"The worst of its pseudowires' operational statuses (pwOperStatus: 1 up, 2 down, 3 testing, 4 dormant, 5 not present, 6 lower layer down)."},
                     "half_wire":{"type":"boolean","description":"Only one end was observed."}}})")}},
    .errors = {400, 404, 500},
};

// The pairing of rows into wires is done by the store. A wire needs both of its rows at hand,
// which is why the answer is built from the complete list and not from pages of rows.
void BGPViewsHandler::ListVPWSWires(Request& req, Response& res) {
  const Input in(req, kListVPWSWires);
  auto list = st_.vpn.ListVPWSWires(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, callerInput(list.error()), "list vpws wires");
  writeJSON(res, 200, ToArray(*list));
}

// The oper_status of a site and that of the instance are given separately, so one PE in trouble
// can be found without asking for its pseudowires. peer_count and up_count together show how many
// are not up: 5 peers with 3 up leave 2.
const Endpoint BGPViewsHandler::kListVPLSInstances = {
    .holds = httpd::kStoreRead,
.summary = "A network's VPLS instances",
    .params = Params({{PathParam("networkID", "The network's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The network's multipoint services, grouped from the pseudowire rows of one pseudowire ID.",
                 .schema = httpd::ArrayOf(R"({"type":"object",
                   "required":["name","pw_id","signaling","topology","sites","oper_status"],
                   "properties":{"name":{"type":"string"},"pw_id":{"type":"integer","minimum":0},
                     "signaling":{"type":"string","enum":["static","ldp","unknown"]},
                     "topology":{"type":"string","enum":["mesh","partial","unknown"]},
                     "sites":{"type":"array","items":{"type":"object",
                       "required":["device_id","peer_count","up_count","oper_status"],
                       "properties":{"device_id":{"type":"string","format":"uuid","description":"The PE."},
                         "name":{"type":"string"},"peer_count":{"type":"integer","minimum":0},
                         "up_count":{"type":"integer","minimum":0,"description":"How many of its pseudowires are up."},
                         "oper_status":{"type":"integer","description":"The worst of its pseudowires' operational statuses (pwOperStatus: 1 up, 2 down, 3 testing, 4 dormant, 5 not present, 6 lower layer down)."}}}},
                     "oper_status":{"type":"integer","description":"The worst of its pseudowires' operational statuses (pwOperStatus: 1 up, 2 down, 3 testing, 4 dormant, 5 not present, 6 lower layer down)."}}})")}},
    .errors = {400, 404, 500},
};

// As with the wires, the whole list is in memory before the status is written. The return on
// failure also keeps *list from being read without a value.
void BGPViewsHandler::ListVPLSInstances(Request& req, Response& res) {
  const Input in(req, kListVPLSInstances);
  auto list = st_.vpn.ListVPLSInstances(req.ctx, in.Path("networkID"));
  if (!list) return writeInternalError(res, callerInput(list.error()), "list vpls instances");
  writeJSON(res, 200, ToArray(*list));
}

}  // namespace lantix::api::handlers
