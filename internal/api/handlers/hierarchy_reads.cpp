// Reads of the routing hierarchy (network > AS > routing domain > protocol instance >
// area) and of single devices, the whole tree with collector secrets masked for
// operators and read-only keys, creating a network, deleting a device or a link, and
// the administrators' view and purge of the history deleted areas left behind.
#include <fmt/format.h>

#include <unordered_set>

#include "internal/api/handlers/collector_config.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/middleware.h"
#include "internal/store/hierarchy.h"
#include "internal/store/snapshots.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

// Accepts 36-character hyphenated text through IsUUID, the same in braces, 32 bare hex digits, and
// each of these after the prefix "urn:uuid:". The prefix is matched in lower case only. It just
// tests: the caller must pass the text on through CanonicalUUID before comparing it with IDs from
// the database.
bool UUIDForms(std::string_view s) {
  // The prefix goes first, so that the length tests below see the bare ID: 45 characters with the
  // prefix leave 36.
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  // Both braces must be there. With one missing the length is 37, so the text stays as it is and
  // fails the tests below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  // Exactly 32 characters means the form without hyphens, so a hyphen here is refused. The cast to
  // unsigned char is needed because isxdigit is undefined for negative char values.
  if (s.size() == 32)
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return httpd::IsUUID(s);
}

// A UUID of any form UUIDForms takes, as the database writes it (hyphenated, lower case).
std::string CanonicalUUID(std::string_view s) {
  // The input must have passed UUIDForms: nothing is checked again here, and too few digits would
  // make the substr calls below throw std::out_of_range.
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  // The length alone is enough to spot the braced form, as UUIDForms has already looked at the
  // braces themselves.
  if (s.size() == 38) s = s.substr(1, 36);
  // Hyphens are dropped and put back, so the hyphenated and the bare form end up alike.
  // "{ABCDEF01-2345-6789-ABCD-EF0123456789}" becomes 32 lower-case digits here, then
  // "abcdef01-2345-6789-abcd-ef0123456789".
  std::string hex;
  for (char c : s)
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; the last substr takes all that is left
  // from position 20.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// An empty string passes, because all_of is true for an empty range. A caller that needs a name
// must test for emptiness itself, as CreateNetwork does.
bool ValidIdentifier(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Builds the entry field by field. Times, the LSA count and texts that are not set are left out of
// the object instead of being written as null or "", so a reader must expect those keys to be
// missing.
json CoveringJSON(const store::CoveringRecorder& r) {
  json j;
  if (r.LastObservedAt) j["last_observed_at"] = FormatRFC3339(*r.LastObservedAt);
  j["collector_config_id"] = r.CollectorConfigID;
  j["name"] = r.Name;
  j["discovery_mode"] = r.DiscoveryMode;
  j["status"] = r.Status;
  j["enabled"] = r.Enabled;
  if (!r.HomeAreaLabel.empty()) j["home_area_label"] = r.HomeAreaLabel;
  j["verification_state"] = r.VerificationState;
  if (r.LastVerifiedAt) j["last_verified_at"] = FormatRFC3339(*r.LastVerifiedAt);
  if (!r.VerificationReasonCode.empty()) j["verification_reason_code"] = r.VerificationReasonCode;
  j["lsdb_truncated"] = r.LSDBTruncated;
  // The test is for presence, not for the value: a known count of 0 is still written, and an
  // unknown one leaves the key out.
  if (r.LSDBLSACount) j["lsdb_lsa_count"] = *r.LSDBLSACount;
  if (r.LSDBTruncatedAt) j["lsdb_truncated_at"] = FormatRFC3339(*r.LSDBTruncatedAt);
  return j;
}

// Turns one routing domain and everything below it into JSON, calling itself for nested domains.
// The redact flag must go down with each call, or the collectors of a child domain would appear
// with their secrets.
json DomainJSON(const store::RoutingDomainNode& rd, bool redact) {
  // The cast to the base type picks the conversion of the plain record. The nested lists are then
  // added by hand, since the collectors in them may need masking on the way.
  json j = static_cast<const store::RoutingDomain&>(rd);
  // "children" appears only when there are nested domains, whereas "protocol_instances" and each
  // instance's "areas" are always written, as empty arrays if need be.
  if (!rd.Children.empty()) {
    json kids = json::array();
    for (const auto& c : rd.Children) kids.push_back(DomainJSON(c, redact));
    j["children"] = std::move(kids);
  }
  json pis = json::array();
  for (const auto& pi : rd.ProtocolInstances) {
    json pj = static_cast<const store::ProtocolInstance&>(pi);
    json areas = json::array();
    for (const auto& a : pi.Areas) {
      json aj = static_cast<const store::Area&>(a);
      // As with "covering_recorders" below, an area without entries gets no key at all, not an
      // empty array.
      if (!a.Collectors.empty()) {
        json cs = json::array();
        for (const auto& c : a.Collectors) {
          json cj = c;
          // The masking works on the JSON copy, so the tree from the store keeps its values. A
          // collector whose JSON has no "config" is left alone: indexing it without the test would
          // add a null "config" key.
          if (redact && cj.contains("config")) cj["config"] = redactCollectorJSONB(cj["config"]);
          cs.push_back(std::move(cj));
        }
        aj["collectors"] = std::move(cs);
      }
      if (!a.CoveringRecorders.empty()) {
        json cr = json::array();
        for (const auto& r : a.CoveringRecorders) cr.push_back(CoveringJSON(r));
        aj["covering_recorders"] = std::move(cr);
      }
      areas.push_back(std::move(aj));
    }
    pj["areas"] = std::move(areas);
    pis.push_back(std::move(pj));
  }
  j["protocol_instances"] = std::move(pis);
  return j;
}

}  // namespace

// A null configuration stays null and never reaches the masker. Anything else is converted to
// nlohmann::json for MaskCollectorConfigSecrets, and the result is converted back to the json type
// used by the handlers.
json redactCollectorJSONB(const json& config) {
  if (config.is_null()) return nullptr;
  return json(store::MaskCollectorConfigSecrets(nlohmann::json(config)));
}

// Serves routes of different depth with one query: GetAS has two IDs in its path, GetArea five,
// hence OptionalPath for each level. On false the response is already written, so the caller must
// return at once without touching it.
bool HierarchyHandler::requireHierarchyChain(Response& res, const Input& in) const {
  auto ok = stores_.routing_hierarchy.VerifyHierarchyChain(in.ctx(), in.OptionalPath("networkID"), in.OptionalPath("asID"),
                                                           in.OptionalPath("rdID"), in.OptionalPath("piID"),
                                                           in.OptionalPath("areaID"));
  // Two different failures: no result means that the query itself failed, a result of false means
  // that the IDs do not belong together. The error test must come first, because *ok may not be
  // read when there is no value.
  if (!ok) {
    writeInternalError(res, ok.error(), "verify hierarchy path");
    return false;
  }
  if (!*ok) {
    writeError(res, 404, "resource not found under this hierarchy path");
    return false;
  }
  return true;
}

namespace {
// Carries the limit and offset that parsePagination worked out over to the store's own type,
// without any range check here.
store::PaginationParams StorePage(const Page& p) {
  store::PaginationParams sp;
  sp.Limit = p.limit;
  sp.Offset = p.offset;
  return sp;
}

// A template because the paginated queries return different record types; it needs just Records,
// whose elements convert to JSON, and Total. The total comes from the store, while limit and
// offset repeat the request's page.
template <typename P>
void WritePage(Response& res, const P& page, const Page& p) {
  // Starting from an explicit array makes a page without records come out as [] and not as null.
  json list = json::array();
  for (const auto& r : page.Records) list.push_back(r);
  writePaginated(res, 200, std::move(list), page.Total, p.limit, p.offset);
}
}  // namespace

const Endpoint HierarchyHandler::kListNetworks = {
    .holds = httpd::kStoreRead,
.summary = "The networks",
    .params = kPageParams(),
    .answers = {{.status = 200, .description = "One page of networks.", .schema = httpd::PageOf("NetworkPage", kHierNetworkSchema)}},
    .errors = {400, 404, 500},
};

// Networks are the top level, so there is no parent chain to verify and the page can be read
// straight away.
void HierarchyHandler::ListNetworks(Request& req, Response& res) {
  const Input in(req, kListNetworks);
  Page p = parsePagination(in);
  auto page = stores_.routing_hierarchy.ListNetworksPaginated(req.ctx, StorePage(p));
  if (!page) return writeInternalError(res, page.error(), "list networks");
  WritePage(res, *page, p);
}

const Endpoint HierarchyHandler::kGetNetwork = {
    .holds = httpd::kStoreRead,
.summary = "One network",
    .params = HierarchyPath(1),
    .answers = {{.status = 200, .description = "The network.", .schema = std::string(kHierNetworkSchema)}},
    .errors = {400, 404},
};

// The path holds a single ID and thus no parent link to check; the lookup itself decides whether
// the network exists.
void HierarchyHandler::GetNetwork(Request& req, Response& res) {
  const Input in(req, kGetNetwork);
  auto n = stores_.routing_hierarchy.GetNetwork(req.ctx, in.Path("networkID"));
  if (!n) return writeLookupErrorAs404(res, n.error(), "network not found", "get network");
  writeJSON(res, 200, *n);
}

const Endpoint HierarchyHandler::kListASByNetwork = {
    .holds = httpd::kStoreRead,
.summary = "The autonomous systems of a network",
    .params = Params({HierarchyPath(1), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of autonomous systems.", .schema = httpd::PageOf("AutonomousSystemPage", kHierASSchema)}},
    .errors = {400, 404, 500},
};

// There is no chain check here: the path names just the network, and the store's query is already
// restricted to it.
void HierarchyHandler::ListASByNetwork(Request& req, Response& res) {
  const Input in(req, kListASByNetwork);
  Page p = parsePagination(in);
  auto page = stores_.routing_hierarchy.ListASByNetworkPaginated(req.ctx, in.Path("networkID"), StorePage(p));
  if (!page) return writeInternalError(res, callerInput(page.error()), "list autonomous systems");
  WritePage(res, *page, p);
}

// HierarchyPath(2) declares networkID and asID. The depth must cover the IDs that the handler
// reads: here asID for the lookup, and both for the chain check.
const Endpoint HierarchyHandler::kGetAS = {
    .holds = httpd::kStoreRead,
.summary = "One autonomous system",
    .params = HierarchyPath(2),
    .answers = {{.status = 200, .description = "The autonomous system.", .schema = std::string(kHierASSchema)}},
    .errors = {400, 404, 500},
};

// The store's lookup takes the AS ID alone. Without the chain check before it, an AS of another
// network would be answered under this network's path.
void HierarchyHandler::GetAS(Request& req, Response& res) {
  const Input in(req, kGetAS);
  if (!requireHierarchyChain(res, in)) return;
  auto v = stores_.routing_hierarchy.GetAS(req.ctx, in.Path("asID"));
  if (!v) return writeLookupErrorAs404(res, v.error(), "autonomous system not found", "get autonomous system");
  writeJSON(res, 200, *v);
}

const Endpoint HierarchyHandler::kListRoutingDomains = {
    .holds = httpd::kStoreRead,
.summary = "The routing domains of an autonomous system",
    .params = Params({HierarchyPath(2), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of routing domains.", .schema = httpd::PageOf("RoutingDomainPage", kHierRoutingDomainSchema)}},
    .errors = {400, 404, 500},
};

// The query filters by asID only, so the check of networkID against it has to happen first. An AS
// that does not lie under the network gives 404 and not a page.
void HierarchyHandler::ListRoutingDomains(Request& req, Response& res) {
  const Input in(req, kListRoutingDomains);
  if (!requireHierarchyChain(res, in)) return;
  Page p = parsePagination(in);
  auto page = stores_.routing_hierarchy.ListRoutingDomainsByASPaginated(req.ctx, in.Path("asID"), StorePage(p));
  if (!page) return writeInternalError(res, callerInput(page.error()), "list routing domains");
  WritePage(res, *page, p);
}

// Depth 3 runs the loop in HierarchyPath for i = 0, 1 and 2, which gives networkID, asID and rdID.
const Endpoint HierarchyHandler::kGetRoutingDomain = {
    .holds = httpd::kStoreRead,
.summary = "One routing domain",
    .params = HierarchyPath(3),
    .answers = {{.status = 200, .description = "The routing domain.", .schema = std::string(kHierRoutingDomainSchema)}},
    .errors = {400, 404, 500},
};

void HierarchyHandler::GetRoutingDomain(Request& req, Response& res) {
  const Input in(req, kGetRoutingDomain);
  if (!requireHierarchyChain(res, in)) return;
  auto v = stores_.routing_hierarchy.GetRoutingDomain(req.ctx, in.Path("rdID"));
  // The chain check and this read are separate store calls, so a domain deleted between them is
  // still reported through the lookup error here.
  if (!v) return writeLookupErrorAs404(res, v.error(), "routing domain not found", "get routing domain");
  writeJSON(res, 200, *v);
}

const Endpoint HierarchyHandler::kListProtocolInstances = {
    .holds = httpd::kStoreRead,
.summary = "The protocol instances of a routing domain",
    .params = Params({HierarchyPath(3), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of protocol instances.", .schema = httpd::PageOf("ProtocolInstancePage", kHierProtocolInstanceSchema)}},
    .errors = {400, 404, 500},
};

// Checks three levels, then lists by rdID. The page is parsed after the check, so a wrong path is
// answered before pagination matters.
void HierarchyHandler::ListProtocolInstances(Request& req, Response& res) {
  const Input in(req, kListProtocolInstances);
  if (!requireHierarchyChain(res, in)) return;
  Page p = parsePagination(in);
  auto page = stores_.routing_hierarchy.ListProtocolInstancesByRDPaginated(req.ctx, in.Path("rdID"), StorePage(p));
  if (!page) return writeInternalError(res, callerInput(page.error()), "list protocol instances");
  WritePage(res, *page, p);
}

const Endpoint HierarchyHandler::kGetProtocolInstance = {
    .holds = httpd::kStoreRead,
.summary = "One protocol instance",
    .params = HierarchyPath(4),
    .answers = {{.status = 200, .description = "The protocol instance.", .schema = std::string(kHierProtocolInstanceSchema)}},
    .errors = {400, 404, 500},
};

// Four IDs are verified together although the lookup uses piID alone: a valid instance under the
// wrong AS or domain must not be found.
void HierarchyHandler::GetProtocolInstance(Request& req, Response& res) {
  const Input in(req, kGetProtocolInstance);
  if (!requireHierarchyChain(res, in)) return;
  auto v = stores_.routing_hierarchy.GetProtocolInstance(req.ctx, in.Path("piID"));
  if (!v) return writeLookupErrorAs404(res, v.error(), "protocol instance not found", "get protocol instance");
  writeJSON(res, 200, *v);
}

const Endpoint HierarchyHandler::kListAreas = {
    .holds = httpd::kStoreRead,
.summary = "The areas of a protocol instance",
    .params = Params({HierarchyPath(4), kPageParams()}),
    .answers = {{.status = 200, .description = "One page of areas.", .schema = httpd::PageOf("AreaPage", kHierAreaSchema)}},
    .errors = {400, 404, 500},
};

// The same order as the other nested lists: the chain down to piID first, then the page, then the
// query by piID.
void HierarchyHandler::ListAreas(Request& req, Response& res) {
  const Input in(req, kListAreas);
  if (!requireHierarchyChain(res, in)) return;
  Page p = parsePagination(in);
  auto page = stores_.routing_hierarchy.ListAreasByProtocolInstancePaginated(req.ctx, in.Path("piID"), StorePage(p));
  if (!page) return writeInternalError(res, callerInput(page.error()), "list areas");
  WritePage(res, *page, p);
}

const Endpoint HierarchyHandler::kGetArea = {
    .holds = httpd::kStoreRead,
.summary = "One area",
    .params = HierarchyPath(5),
    .answers = {{.status = 200, .description = "The area.", .schema = std::string(kHierAreaSchema)}},
    .errors = {400, 404, 500},
};

// The deepest read: all five IDs must form one chain before the area is fetched by its own ID.
void HierarchyHandler::GetArea(Request& req, Response& res) {
  const Input in(req, kGetArea);
  if (!requireHierarchyChain(res, in)) return;
  auto v = stores_.routing_hierarchy.GetArea(req.ctx, in.Path("areaID"));
  if (!v) return writeLookupErrorAs404(res, v.error(), "area not found", "get area");
  writeJSON(res, 200, *v);
}

const Endpoint HierarchyHandler::kGetDevice = {
    .holds = httpd::kStoreRead,
.summary = "One device",
    .description = "By its ID (a UUID); `GET /search?q=<router ID>` finds the ID of a device known by its router ID.",
    .params = {PathParam("deviceID", "The device's ID (a UUID, not its router ID).")},
    .answers = {{.status = 200, .description = "The device.", .schema = httpd::Ref("Device")}},
    .errors = {400, 404, 500},
};

// Devices are addressed by ID alone, outside the nested paths, so no chain check applies.
void HierarchyHandler::GetDevice(Request& req, Response& res) {
  const Input in(req, kGetDevice);
  auto d = stores_.topology.GetDevice(req.ctx, in.Path("deviceID"));
  if (!d) return writeLookupError(res, d.error(), "device not found", "get device");
  // A successful lookup that brings back a device without an ID counts as not found; otherwise an
  // empty record would be answered with 200.
  if (d->ID.empty()) return writeError(res, 404, "device not found");
  writeJSON(res, 200, *d);
}

const Endpoint HierarchyHandler::kDeleteDevice = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a device and what hangs on it",
    .params = {PathParam("deviceID", "The device's ID (a UUID, not its router ID).")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 500},
};

// Success is answered with a bare 204 and no body. Failures are split into a missing device and
// everything else by the error text.
void HierarchyHandler::DeleteDevice(Request& req, Response& res) {
  const Input in(req, kDeleteDevice);
  auto st = stores_.topology.DeleteDevice(req.ctx, in.Path("deviceID"));
  if (!st) {
    // The store's message decides between 404 and the general error path. Its wording "not found"
    // is therefore part of the contract: rewording it in the store would change the answer given
    // here.
    if (st.error().message().find("not found") != std::string::npos) return writeError(res, 404, "device not found");
    return writeInternalError(res, callerInput(st.error()), "delete device");
  }
  res.status = 204;
}

const Endpoint HierarchyHandler::kDeleteLink = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a link",
    .params = {PathParam("linkID", "The link's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 500},
};

// Works like DeleteDevice, including the dependence on the words "not found" in the store's error
// message.
void HierarchyHandler::DeleteLink(Request& req, Response& res) {
  const Input in(req, kDeleteLink);
  auto st = stores_.topology.DeleteLink(req.ctx, in.Path("linkID"));
  if (!st) {
    if (st.error().message().find("not found") != std::string::npos) return writeError(res, 404, "link not found");
    return writeInternalError(res, callerInput(st.error()), "delete link");
  }
  res.status = 204;
}

// The limits on the name stand twice: as maxLength 255 and the pattern in this schema, and as
// tests in CreateNetwork. Change both together, or the published contract and the handler will
// disagree.
const Endpoint HierarchyHandler::kCreateNetwork = {
    .holds = httpd::kStoreWrite,
.summary = "Create a network",
    .body = R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","maxLength":255,"pattern":"^[A-Za-z0-9_-]+$","x-lantix-checked-by-handler":true},"description":{"type":"string"}}})",
    .body_example = R"({"name":"lab","description":"the three-router lab"})",
    .answers = {{.status = 201, .description = "The network as stored.", .schema = std::string(kHierNetworkSchema)}},
    .errors = {400, 409, 500},
};

// Decodes the body, validates the name, stores the network and only then audits and answers. Each
// failed step writes its own response and leaves, so nothing is stored or audited for a refused
// request.
void HierarchyHandler::CreateNetwork(Request& req, Response& res) {
  const Input in(req, kCreateNetwork);
  json body;
  // decodeBody has already answered when it returns false, so the handler must just leave.
  if (!decodeBody(in, res, &body)) return;
  store::Network n;
  // Valid JSON may still not fit the record: nlohmann::json throws on a value of the wrong type.
  // Catching it here turns that into a 400 instead of letting the exception leave the handler.
  try {
    n = body.get<store::Network>();
  } catch (const std::exception&) {
    return writeError(res, 400, "invalid JSON body");
  }
  // This test has to stay apart from ValidIdentifier, which accepts an empty name. It also gives
  // the missing name its own code, VALIDATION_REQUIRED.
  if (n.Name.empty()) return writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "name is required", "name");
  // The length is in bytes: 255 pass, 256 do not. As this runs before the character test, a name
  // of 128 two-byte characters is reported as too long, not as holding wrong characters.
  if (n.Name.size() > 255)
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "name exceeds maximum length", "name");
  if (!ValidIdentifier(n.Name))
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR",
                              "name must contain only letters, numbers, hyphens, and underscores", "name");
  // The audit entry and the 201 body are built from n after this call, n.ID included, so the store
  // call must come first. A failure returns before the audit.
  if (auto st = stores_.routing_hierarchy.CreateNetwork(req.ctx, n); !st) return writeInternalError(res, callerInput(st.error()), "create network");
  audit(req, "create", "network", n.ID, json{{"name", n.Name}});
  writeJSON(res, 201, n);
}

// Each level is the plain record's schema joined by allOf with an object that adds the nested
// list. Domains are a reference instead of inline text because they can hold further domains, as
// DomainJSON writes them. The raw strings form one JSON text, so their brackets must balance
// across the pieces.
const Endpoint HierarchyHandler::kGetHierarchyTree = {
    .holds = httpd::kStoreRead,
.summary = "The whole routing hierarchy as one tree, down to the areas and their collectors",
    .description = "Collector secrets are masked for operators and read-only API keys.",
    .answers = {{.status = 200, .description = "The tree.",
                 .schema = httpd::Object(
                     std::string(R"("networks":{"type":"array","description":"By name.","items":{"allOf":[)") +
                         std::string(kHierNetworkSchema) +
                         R"(,{"type":"object","required":["autonomous_systems"],"properties":{
                           "autonomous_systems":{"type":"array","description":"By AS number.","items":{"allOf":[)" +
                         std::string(kHierASSchema) +
                         R"(,{"type":"object","required":["routing_domains"],"properties":{
                           "routing_domains":{"type":"array","description":"The top-level domains.",
                             "items":{"$ref":"#/components/schemas/HierarchyTreeDomain"}}}}]}}}}]}})",
                     {"networks"})}},
    .errors = {500},
};

// Reads the whole tree in one store call, without paging, and rebuilds it as JSON: networks and
// autonomous systems here, domains and what lies below them in DomainJSON.
void HierarchyHandler::GetHierarchyTree(Request& req, Response& res) {
  const Input in(req, kGetHierarchyTree);
  auto tree = stores_.routing_hierarchy.GetHierarchyTree(req.ctx);
  if (!tree) return writeInternalError(res, tree.error(), "get hierarchy tree");
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  // Decided once for the request and handed down to each domain. A read-only API key is masked
  // whatever its role; the test of claims guards the reads behind it.
  bool redact = claims && (claims->Role == "operator" || claims->ReadOnlyAPIKey);
  json nets = json::array();
  for (const auto& n : tree->Networks) {
    json nj = static_cast<const store::Network&>(n);
    // Created before the loop, so that a network without autonomous systems still has its
    // "autonomous_systems" array, which the schema lists as required. "routing_domains" below
    // follows the same rule.
    json ases = json::array();
    for (const auto& as : n.AutonomousSystems) {
      json aj = static_cast<const store::AutonomousSystem&>(as);
      json rds = json::array();
      for (const auto& rd : as.RoutingDomains) rds.push_back(DomainJSON(rd, redact));
      aj["routing_domains"] = std::move(rds);
      ases.push_back(std::move(aj));
    }
    nj["autonomous_systems"] = std::move(ases);
    nets.push_back(std::move(nj));
  }
  writeJSON(res, 200, json{{"networks", std::move(nets)}});
}

const Endpoint HierarchyHandler::kListDeletedAreas = {
    .holds = httpd::kStoreRead,
.summary = "The deleted areas whose history is still kept",
    .answers = {{.status = 200, .description = "The deleted areas.",
                 .schema = httpd::Object(R"("deleted_areas":{"type":"array","items":{"type":"object","properties":{
                    "id":{"type":"string","format":"uuid"},"area_label":{"type":"string"},"area_name":{"type":"string"},
                    "protocol":{"type":"string"},"network_name":{"type":"string"},
                    "deleted_at":{"type":"string","format":"date-time"}}}})", {"deleted_areas"})}},
    .errors = {500},
};

// Answers the full list from the store without paging. With no deleted areas the result is an
// empty array, not null.
void HierarchyHandler::ListDeletedAreas(Request& req, Response& res) {
  const Input in(req, kListDeletedAreas);
  auto list = stores_.routing_hierarchy.ListDeletedAreas(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list deleted areas");
  json out = json::array();
  for (const auto& d : *list) {
    json j;
    j["id"] = d.ID;
    j["area_label"] = d.AreaLabel;
    // The one optional key of an entry: an area that had no name is described by its label alone.
    if (!d.AreaName.empty()) j["area_name"] = d.AreaName;
    j["protocol"] = d.Protocol;
    j["network_name"] = d.NetworkName;
    j["deleted_at"] = FormatRFC3339(d.DeletedAt);
    out.push_back(std::move(j));
  }
  writeJSON(res, 200, json{{"deleted_areas", std::move(out)}});
}

// The texts for a missing and an invalid list are the same as those the handler writes itself, so
// keep the two places in step. The limit of 1000 IDs is declared here.
const Endpoint HierarchyHandler::kPurgeDeletedAreaHistory = {
    .holds = httpd::kStoreWrite,
.summary = "Purge the history (snapshots and events) of deleted areas",
    .description = "Only deleted areas: an area that still exists keeps its history (409).",
    .params = {{.name = "area_ids", .type = ParamType::kUUIDFormsList,
                .description = "The deleted areas' IDs, separated by commas.", .required = true,
                .missing = "area_ids query parameter is required", .invalid = "area_ids must be comma-separated UUIDs",
                .max_items = 1000}},
    .answers = {{.status = 200, .description = "How many areas' history went.",
                 .schema = httpd::Object(R"("purged_areas":{"type":"integer"})", {"purged_areas"})}},
    .errors = {400, 409, 500},
};

// Treats the list as a whole: parse and normalise the IDs, drop duplicates, make sure that none of
// the areas exists, then delete and audit. One malformed ID or one existing area refuses the
// request before any history is deleted.
void HierarchyHandler::PurgeDeletedAreaHistory(Request& req, Response& res) {
  const Input in(req, kPurgeDeletedAreaHistory);
  // A missing parameter, an empty one and one of blanks alone all become "" here and get the same
  // answer.
  std::string raw = httpd::Trim(in.Query("area_ids").value_or(""));
  // Shared by two places: the empty parameter, and a list such as ",," that is not empty but holds
  // no ID.
  auto required = [&] {
    writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "area_ids query parameter is required", "area_ids");
  };
  if (raw.empty()) return required();
  std::vector<std::string> ids;
  size_t start = 0;
  // Two 36-character IDs joined by ",," run like this: the first comma is at 36, so the first ID
  // is taken and start is 37; the next comma is at 37, so the piece is empty and skipped; start is
  // 38, no comma follows, and the rest is the second ID. After a trailing comma start equals the
  // length, which substr allows and answers with an empty piece.
  while (true) {
    size_t comma = raw.find(',', start);
    std::string piece = httpd::Trim(
        std::string_view(raw).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) {
      if (!UUIDForms(piece)) return writeError(res, 400, "area_ids must be comma-separated UUIDs");
      // The normalised form matters below: duplicates and existing areas are found by comparing
      // strings, so an ID in upper case or braces would otherwise slip past both tests.
      ids.push_back(CanonicalUUID(piece));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) return required();
  {
    // insert reports false for an ID seen before, which erases the repeat and keeps the first one
    // in its place. Without this, the same area written in two forms would count twice in the
    // audit entry and the answer.
    std::unordered_set<std::string> seen;
    std::erase_if(ids, [&](const std::string& id) { return !seen.insert(id).second; });
  }
  // Only the history of deleted areas may go: an area that still exists keeps its
  // history (purging it would leave a live area without snapshots and events). The
  // areas that exist are found in one query for the whole list.
  auto existing = stores_.routing_hierarchy.GetAreaLabels(req.ctx, ids);
  if (!existing) return writeInternalError(res, callerInput(existing.error()), "purge history for deleted areas");
  // The whole list is tested before the deletion starts, and the message names the first existing
  // area in the order of the request.
  for (const auto& id : ids)
    if (existing->contains(id))
      return writeError(res, 409, fmt::format("area {} still exists; only deleted areas' history can be purged", id));
  // One call for the entire list, reached only when no ID matched an existing area.
  if (auto st = stores_.snapshots.DeleteHistoryByAreaIDs(req.ctx, ids); !st)
    return writeInternalError(res, callerInput(st.error()), "purge history for deleted areas");
  std::string joined;
  // The comma goes in front of each ID but the first, so the audit entry's resource ID has no
  // trailing comma.
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  audit(req, "delete", "topology_history", joined, json{{"areas", ids.size()}});
  // The number is that of the distinct IDs in the request, not of rows removed: an ID that had no
  // history left counts as well.
  writeJSON(res, 200, json{{"purged_areas", ids.size()}});
}

// Each row ties a route name to a method and to the Endpoint that describes it. For the handlers
// above, this is the same Endpoint from which the method builds its Input, so a row with the wrong
// one would declare other parameters than the method reads. A new endpoint needs its row here as
// well as its declarations in the class.
void HierarchyHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<HierarchyHandler>(b, this, {
      {"ListNetworks", &HierarchyHandler::ListNetworks, &kListNetworks},
      {"GetNetwork", &HierarchyHandler::GetNetwork, &kGetNetwork},
      {"ListASByNetwork", &HierarchyHandler::ListASByNetwork, &kListASByNetwork},
      {"GetAS", &HierarchyHandler::GetAS, &kGetAS},
      {"ListRoutingDomains", &HierarchyHandler::ListRoutingDomains, &kListRoutingDomains},
      {"GetRoutingDomain", &HierarchyHandler::GetRoutingDomain, &kGetRoutingDomain},
      {"ListProtocolInstances", &HierarchyHandler::ListProtocolInstances, &kListProtocolInstances},
      {"GetProtocolInstance", &HierarchyHandler::GetProtocolInstance, &kGetProtocolInstance},
      {"ListAreas", &HierarchyHandler::ListAreas, &kListAreas},
      {"GetArea", &HierarchyHandler::GetArea, &kGetArea},
      {"GetDevice", &HierarchyHandler::GetDevice, &kGetDevice},
      {"DeleteDevice", &HierarchyHandler::DeleteDevice, &kDeleteDevice},
      {"DeleteLink", &HierarchyHandler::DeleteLink, &kDeleteLink},
      {"CreateNetwork", &HierarchyHandler::CreateNetwork, &kCreateNetwork},
      {"GetHierarchyTree", &HierarchyHandler::GetHierarchyTree, &kGetHierarchyTree},
      {"ListDeletedAreas", &HierarchyHandler::ListDeletedAreas, &kListDeletedAreas},
      {"PurgeDeletedAreaHistory", &HierarchyHandler::PurgeDeletedAreaHistory, &kPurgeDeletedAreaHistory},
      {"UpdateNetwork", &HierarchyHandler::UpdateNetwork, &kUpdateNetwork},
      {"DeleteNetwork", &HierarchyHandler::DeleteNetwork, &kDeleteNetwork},
      {"CreateAS", &HierarchyHandler::CreateAS, &kCreateAS},
      {"UpdateAS", &HierarchyHandler::UpdateAS, &kUpdateAS},
      {"DeleteAS", &HierarchyHandler::DeleteAS, &kDeleteAS},
      {"CreateRoutingDomain", &HierarchyHandler::CreateRoutingDomain, &kCreateRoutingDomain},
      {"UpdateRoutingDomain", &HierarchyHandler::UpdateRoutingDomain, &kUpdateRoutingDomain},
      {"DeleteRoutingDomain", &HierarchyHandler::DeleteRoutingDomain, &kDeleteRoutingDomain},
      {"CreateProtocolInstance", &HierarchyHandler::CreateProtocolInstance, &kCreateProtocolInstance},
      {"UpdateProtocolInstance", &HierarchyHandler::UpdateProtocolInstance, &kUpdateProtocolInstance},
      {"DeleteProtocolInstance", &HierarchyHandler::DeleteProtocolInstance, &kDeleteProtocolInstance},
      {"CreateArea", &HierarchyHandler::CreateArea, &kCreateArea},
      {"UpdateArea", &HierarchyHandler::UpdateArea, &kUpdateArea},
      {"DeleteArea", &HierarchyHandler::DeleteArea, &kDeleteArea},
      {"CreateSRLG", &HierarchyHandler::CreateSRLG, &kCreateSRLG},
      {"ListSRLGs", &HierarchyHandler::ListSRLGs, &kListSRLGs},
      {"ListSRLGsForSimulation", &HierarchyHandler::ListSRLGsForSimulation, &kListSRLGsForSimulation},
      {"GetSRLG", &HierarchyHandler::GetSRLG, &kGetSRLG},
      {"UpdateSRLG", &HierarchyHandler::UpdateSRLG, &kUpdateSRLG},
      {"DeleteSRLG", &HierarchyHandler::DeleteSRLG, &kDeleteSRLG},
      {"ListSRLGMembers", &HierarchyHandler::ListSRLGMembers, &kListSRLGMembers},
  });
}

}  // namespace lantix::api::handlers
