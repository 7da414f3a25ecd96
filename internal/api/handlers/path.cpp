// GET /topology/path: the path between two devices, or from a device towards a prefix,
// inside the request's area scope, live or at a past instant.
#include "internal/api/handlers/paths_handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/fwdchain.h"
#include "internal/paths/path_request.h"
#include "internal/paths/request.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

// Neither `destination` nor `prefix` can be marked required, because exactly one of them must be
// given; the handler enforces that. The `missing` text of `source` repeats the handler's own
// message, so change both together. `explain` is declared lenient to match the exact comparison
// with "true" in the handler.
const Endpoint PathsHandler::kComputePath = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The path between two devices, or from a device towards a prefix",
    .description =
        "Computes the forward and reverse path inside the area scope, live or at a past instant. `source` and "
        "`destination` are device IDs (UUIDs), not router IDs: find a device's ID from its router ID with "
        "`GET /search?q=<router ID>` (the answer's `id`) or in `GET /devices?area_id=…`. Give `destination` or "
        "`prefix`, not both (400 \"destination and prefix are mutually exclusive\"). " + scopeRule(),
    .params = Params({
        kScopeParams(true),
        {
            {.name = "source", .type = ParamType::kString, .description = "The source device's ID (a UUID).",
             .required = true, .missing = "source query parameter is required",
             .example = "5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"},
            {.name = "destination", .type = ParamType::kString,
             .description = "The destination device's ID (a UUID); required unless `prefix` is given.",
             .example = "0e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90"},
            {.name = "prefix", .description = "A destination prefix (e.g. 10.0.0.0/24) instead of a device."},
            {.name = "source_addr", .description = "The source address inside the source device (picks the family)."},
            {.name = "dest_addr", .description = "The destination address (picks the family)."},
            {.name = "af", .description = "The address family; absent: chosen from the addresses and areas.",
             .enumeration = {"clns", "ipv4", "ipv6"}},
            {.name = "protocol", .description = "Only areas of this routing protocol (ospfv2, ospfv3, isis, eigrp …)."},
            {.name = "explain", .type = ParamType::kBoolean,
             .description = "Add each step's reasons (`explanation`).", .default_value = "false", .lenient = true,
             .lenient_reads_as = "any value other than \"true\" exactly reads as false"},
        },
        kAtParams(),
    }),
    .answers = {{.status = 200, .description = "The forward and reverse paths.", .schema = httpd::Ref("PathAnswer")}},
    .errors = {400, 404, 500},
};

// Checks the request step by step, answers the first failure and returns, and starts the costly
// path computation only once a complete PathRequest has been built.
void PathsHandler::ComputePath(Request& req, Response& res) {
  const Input in(req, kComputePath);
  auto areas = resolveAreaIDs(res, in);
  // An empty result means resolveAreaIDs has already answered through `res`, so writing again here
  // would give a second answer. A result holding an empty list is a different case, refused just
  // below.
  if (!areas) return;
  if (areas->empty()) {
    writeError(res, 400, "no areas in scope");
    return;
  }
  paths::PathRequest pr;
  pr.areas = std::move(*areas);
  pr.source = in.Text("source");
  pr.destination = in.Text("destination");
  const std::string prefix = in.Text("prefix");
  pr.sourceAddr = in.Text("source_addr");
  pr.destAddr = in.Text("dest_addr");
  if (pr.source.empty()) {
    writeError(res, 400, "source query parameter is required");
    return;
  }
  // Together with the next check this leaves exactly one target: neither given is refused here,
  // both given there. Past this point an empty `prefix` means the path goes to a device.
  if (pr.destination.empty() && prefix.empty()) {
    writeError(res, 400, "destination or prefix query parameter is required");
    return;
  }
  if (!pr.destination.empty() && !prefix.empty()) {
    writeError(res, 400, "destination and prefix are mutually exclusive");
    return;
  }
  // Set before the prefix check, which takes the requested family along with the two addresses.
  pr.af = in.Query("af").value_or("");
  pr.protocol = in.Query("protocol").value_or("");
  if (!prefix.empty()) {
    std::string refusal;
    auto checked = paths::checkRequestPrefix(prefix, pr.af, pr.sourceAddr, pr.destAddr, &refusal);
    // The refusal text, not the returned value, signals failure. Only after this test are the
    // checked text and family used, and they replace the raw parameter in the request.
    if (!refusal.empty()) {
      writeError(res, 400, refusal);
      return;
    }
    pr.prefix = checked.text;
    pr.prefixFamily = checked.family;
  }
  // The clock comes from the options, so the current time can be supplied from outside. As with
  // the areas, an empty result means the answer is written. A zero time stands for the live view.
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  pr.at = *at;
  // Only the exact text "true" turns explanations on; "True" and "1" read as false.
  pr.explain = in.Query("explain").value_or("") == "true";
  // Has to follow the parsing of `at`, since the resolver is set up for that instant. The calls
  // below must use this context rather than req.ctx, or they would run without the resolver.
  const Context ctx = paths::withEigrpResolver(req.ctx, store_, pr.at);

  paths::PathRequestOptions o;
  o.cache = opts_.topology_cache;
  o.log = &log_;
  o.displayMode = displayNameMode(ctx);
  o.chains = paths::forwardingChainModel();
  // `pr` is moved from here and must not be read afterwards; anything needed later has to be taken
  // out before this call.
  auto out = paths::computePathRequest(ctx, store_, std::move(pr), o);
  if (out) {
    writeJSON(res, 200, json(*out));
    return;
  }
  // An internal failure with a known cause passes that cause to writeInternalError separately from
  // the message. Other errors, including a 500 without a cause, go out below with their own status
  // and message.
  if (out.error().status == 500 && out.error().cause) {
    writeInternalError(res, *out.error().cause, out.error().message);
    return;
  }
  writeError(res, out.error().status, out.error().message);
}

// `source_device_id` is marked as checked by the handler because queryUUID does the parsing and
// answers a bad value. The schema is hand-written text that must follow both response builders
// used below, live and historical. Only the four keys listed at its end are required; `variants`,
// `eigrp_history` and `caveat` may be missing.
const Endpoint PathsHandler::kGetEigrpObservedPath = {
    .holds = httpd::kStoreRead,
    .summary = "The path EIGRP's own routing tables give from a device to an address",
    .description = "Follows the next hops that each router's EIGRP table holds for `dest_ip`, starting at the "
                   "device (its ID, a UUID, not its router ID), live or at a past instant.",
    .params = Params({
        {
            {.name = "source_device_id", .type = ParamType::kUUID, .description = "The starting device's ID.",
             .required = true, .checked_by_handler = true},
            {.name = "dest_ip", .description = "The destination address.", .required = true, .example = "10.0.3.1"},
            {.name = "vrf", .description = "The VRF whose table is followed; absent: the global table."},
        },
        kAtParams(),
    }),
    .answers = {{.status = 200, .description = "The observed path, hop by hop, with the evidence of each hop.",
                 .schema = httpd::Object(R"("hops":{"type":"array","items":{"$ref":"#/components/schemas/EigrpPathHop"},
                      "description":"One per router whose routes were read; at a past instant only the hops with a route."},
                    "devices":{"type":"array","items":{"type":"string","format":"uuid"},
                      "description":"The devices the walk arrived at, in order; one more than the hops when the last router's routes could not be read."},
                    "complete":{"type":"boolean","description":"The walk delivered to the destination."},
                    "terminated":{"type":"string","enum":["delivered","invalid_destination","max_hops","loop",
                      "history_unavailable","history_read_error","no_route","route_unreachable","context_boundary",
                      "next_hop_unknown"]},
                    "variants":{"type":"array","description":"Up to four equal-cost alternatives of a delivered walk.",
                      "items":{"type":"object","required":["hops","devices","diverged_at"],"properties":{
                        "hops":{"type":"array","items":{"$ref":"#/components/schemas/EigrpPathHop"}},
                        "devices":{"type":"array","items":{"type":"string","format":"uuid"}},
                        "diverged_at":{"type":"string","format":"uuid","description":"The device where it leaves the main walk."}}}},
                    "eigrp_history":{"oneOf":[{"$ref":"#/components/schemas/EigrpHistory"},{"type":"null"}],
                      "description":"At a past instant only: the route history's coverage (null when none was read)."},
                    "caveat":{"type":"string","description":"Said when a followed next hop is not known to be installed."})",
                                         {"hops", "devices", "complete", "terminated"})}},
    .errors = {400, 500},
};

// Walks the EIGRP next hops, then looks for read errors before answering. The walk returns a path
// even when reads failed, so those errors must be fetched from the context separately; without
// these checks a database failure could pass for a routing result.
void PathsHandler::GetEigrpObservedPath(Request& req, Response& res) {
  const Input in(req, kGetEigrpObservedPath);
  auto source_id = queryUUID(in, res, "source_device_id");
  if (!source_id) return;
  const std::string source = *source_id;
  const std::string dest = in.Text("dest_ip");
  // queryUUID can succeed with an empty string, so emptiness is tested here along with the
  // address.
  if (source.empty() || dest.empty()) {
    writeError(res, 400, "source_device_id and dest_ip are required");
    return;
  }
  const std::string vrf = in.Text("vrf");
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  // This one context links the steps below: the route provider reads through it, and the error
  // checks and the history response take their data from it. Passing req.ctx to any of them would
  // break that link.
  const Context ctx = paths::withEigrpResolver(req.ctx, store_, *at);
  // Starts at `source` and follows next hops towards `dest` in the table of `vrf`, where an empty
  // name means the global table. The hop limit bounds the walk.
  auto path = topology::ChainEigrpPathCtxEvidenceProvider(vrf, source, dest,
                                                          paths::eigrpRouteProviderWithRole(ctx, store_),
                                                          topology::kEigrpDefaultMaxHops);
  paths::noteEigrpPathEvidence(ctx, path);
  // A failed history read is answered as a 500 even if the walk produced some hops, so a partial
  // past path is not shown as a finding.
  if (auto err = paths::eigrpResolverReadError(ctx)) {
    writeInternalError(res, *err, "read EIGRP route history");
    return;
  }
  // A live hop whose routes could not be read ends the walk as "no_route"; when the
  // database could not be asked, that end is the server's, not the network's.
  if (auto err = paths::eigrpResolverLiveReadError(ctx); err && isOutageError(*err)) {
    // Only an outage ends up here. Other live read errors fall through, and the client gets a 200
    // with the walk as far as it came and its reason for ending.
    writeInternalError(res, *err, "read EIGRP routes");
    return;
  }
  // A nonzero time selects the historical form, which adds the route history's coverage and can
  // fail to encode; a live request skips this block.
  if (*at != Time{}) {
    auto body = paths::historicalEigrpPathResponse(path, paths::eigrpHistoryFromContext(ctx));
    if (!body) {
      writeInternalError(res, body.error(), "encode historical EIGRP path");
      return;
    }
    writeJSON(res, 200, json(*body));
    return;
  }
  writeJSON(res, 200, json(paths::liveEigrpPathResponse(path)));
}

}  // namespace lantix::api::handlers
