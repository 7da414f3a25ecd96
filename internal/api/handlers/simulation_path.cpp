// POST /simulation/path: the forward and reverse path between two devices on a copy
// of the model with the request's changes applied. Devices of different routing
// domains are stitched over eBGP with shortest-path segments on the changed model;
// EIGRP, which cannot be recomputed, keeps the observed chain minus what the change
// touches.
#include <fmt/format.h>

#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/paths/chain.h"
#include "internal/paths/crossdomain.h"
#include "internal/paths/crossdomain_stitch.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/enrich.h"
#include "internal/paths/path_request.h"
#include "internal/paths/paths.h"
#include "internal/paths/request.h"
#include "internal/paths/stitch_notes.h"
#include "internal/store/store.h"
#include "internal/whatif/eigrp_sim.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/model_edit.h"

namespace lantix::api::handlers {

namespace {

// Shared by an unreadable body and a field of the wrong JSON type, so both are refused with the
// same words.
constexpr std::string_view kBadBody = "invalid request body";

// An empty string or list means the field was not sent; the handler's required checks and defaults
// rely on that.
struct pathRequest {
  std::string piID, sourceID, destID, at, protocol, sourceAddr, destAddr, addressFamily;
  std::vector<whatif::SimulationMutation> mutations;
  std::vector<std::string> areaIDs;
};

// Fills out from the body and returns false at the first value of the wrong type. A missing or
// null key leaves its field empty, and other keys are ignored. On false, out may be partly filled
// and must be dropped.
bool decodePath(const json& body, pathRequest& out) {
  try {
    for (auto [key, field] : {std::pair{"pi_id", &out.piID}, std::pair{"source_id", &out.sourceID},
                              std::pair{"dest_id", &out.destID}, std::pair{"at", &out.at},
                              std::pair{"protocol", &out.protocol}, std::pair{"source_addr", &out.sourceAddr},
                              std::pair{"dest_addr", &out.destAddr}, std::pair{"address_family", &out.addressFamily}}) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
    }
    if (auto it = body.find("mutations"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // An element that does not convert throws a json::exception, which the catch below turns
      // into the same refusal as a wrong type.
      out.mutations = it->get<std::vector<whatif::SimulationMutation>>();
    }
    if (auto it = body.find("area_ids"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // Each area once: the list's bound (its declaration) counts it as sent, and a
      // repeated area, in any case of its letters, would only be loaded again.
      std::vector<std::string> ids;
      for (const auto& a : *it) {
        if (!a.is_string()) return false;
        ids.push_back(a.get<std::string>());
      }
      out.areaIDs = paths::canonicalAreaIDs(ids);
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Names the directions whose observed EIGRP chain the change touches: none gives an empty string,
// and "forward" with "reverse" reads "forward and reverse".
std::string eigrpWarning(const std::vector<std::string>& directions) {
  if (directions.empty()) return "";
  std::string joined;
  for (const auto& d : directions) joined += (joined.empty() ? "" : " and ") + d;
  return fmt::format(
      "the simulated change can alter the observed EIGRP chain ({}). Lantix cannot derive a new DUAL result from its "
      "current SNMP evidence: it lacks the complete per-neighbor alternatives and metric/configuration inputs needed "
      "for that decision. A real router may converge through a feasible successor or DUAL queries; after the event, "
      "the live view shows the resulting observed chain.",
      joined);
}

// Puts "; " between the two only when both have text, so a lone warning carries no stray
// separator.
std::string joinWarnings(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

// The path notice joins the EIGRP warning when a side was computed as a projection.
std::string pathWarning(const paths::PathResult& r, const std::vector<std::string>& eigrp_dirs) {
  const std::string eigrp = eigrpWarning(eigrp_dirs);
  // A path counts as a projection when it has hops and is not the observed EIGRP chain. An empty
  // path does not, so a result without any route gets no projection notice.
  auto projected = [](const std::optional<paths::PathInfo>& p) {
    return p && !p->Hops.empty() && p->IGPRouteType != "eigrp-observed";
  };
  // One projected side is enough: an observed EIGRP forward path with a computed reverse path
  // still carries the notice, while two observed ones carry the EIGRP warning alone, if there is
  // one.
  if (projected(r.ForwardPath) || projected(r.ReversePath)) return joinWarnings(whatif::kPathNotice, eigrp);
  return eigrp;
}

}  // namespace

// The schema requires only the two device IDs. That either pi_id or area_ids must also be present
// is enforced in the handler.
const Endpoint SimulationHandler::kSimulatePathCompute = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kSimulations, httpd::Access::kReadsOnly},
    .summary = "The path between two devices on a topology changed by mutations",
    .description = "As GET /topology/path, after the mutations (see the Mutation schema). `source_id` and "
                   "`dest_id` are device IDs (UUIDs), not router IDs: `GET /search?q=<router ID>` finds them.",
    .body = httpd::Object(R"("pi_id":{"type":"string","format":"uuid"},
        "source_id":{"type":"string","format":"uuid","description":"The source device's ID."},
        "dest_id":{"type":"string","format":"uuid","description":"The destination device's ID."},
        "mutations":{"type":"array","maxItems":1000,"items":{"$ref":"#/components/schemas/Mutation"}},
        "area_ids":{"type":"array","maxItems":1000,"description":"At most 1,000 areas; each counted once.","items":{"type":"string","format":"uuid"}},
        "at":{"type":"string","format":"date-time"},"protocol":{"type":"string"},
        "source_addr":{"type":"string"},"dest_addr":{"type":"string"},
        "address_family":{"type":"string","enum":["clns","ipv4","ipv6"]})",
                          {"source_id", "dest_id"}),
    .body_example = R"({"pi_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11",
        "source_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21","dest_id":"0e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90",
        "mutations":[{"type":"hypothetical_link","source_device_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21",
          "target_device_id":"0e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90","area_id":"c4e8a2b6-1d3f-4a5c-8e7b-9f0a1b2c3d4e",
          "cost_forward":10,"cost_reverse":10}]})",
    .answers = {{.status = 200, .description = "The simulated path.", .schema = httpd::Ref("PathAnswer")}},
    .errors = {400, 404, 500},
};

// Works in stages: check the request, pick and load the areas, decide whether the two devices lie
// in different domains, apply the mutations to a clone, then either stitch across domains or
// compute inside one. Cheap refusals come before the first store read, and each return has written
// its answer.
void SimulationHandler::SimulatePathCompute(Request& req, Response& res) {
  const Input args(req, kSimulatePathCompute);
  args.ExpectBody();
  json body;
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  pathRequest in;
  if (!decodePath(body, in)) return writeError(res, 400, kBadBody);
  if (in.sourceID.empty() || in.destID.empty()) return writeError(res, 400, "source_id and dest_id are required");
  if (in.piID.empty() && in.areaIDs.empty()) return writeError(res, 400, "pi_id or area_ids required");
  // bodyUUIDs answers a malformed ID itself through res, hence the bare return.
  if (!bodyUUIDs(res, "area_ids", in.areaIDs)) return;
  if (in.sourceID == in.destID) return writeError(res, 400, "source and destination must be different");
  if (auto msg = whatif::validateSimMutations(in.mutations); !msg.empty()) return writeError(res, 400, msg);
  Time at{};
  if (!in.at.empty()) {
    auto t = ParseRFC3339(in.at);
    if (!t) return writeError(res, 400, TimeRefusal("invalid 'at' field: must be RFC 3339 timestamp", in.at));
    // Allows two seconds ahead of the server's clock: at 12:00:00 an instant of 12:00:02 passes
    // and 12:00:03 is refused. With no instant sent, at stays the default Time, the live view.
    if (*t > opts_.clock() + std::chrono::seconds(2)) return writeError(res, 400, "'at' field must not be in the future");
    at = *t;
  }
  // From here on reads use this context rather than req.ctx. It carries the EIGRP resolver, whose
  // read errors are collected and asked for just before the answer.
  const Context ctx = paths::withEigrpResolver(req.ctx, store_, at);

  std::vector<std::string> areas = in.areaIDs;
  if (areas.empty()) {
    auto listed = store_.ListAreasByProtocolInstance(ctx, in.piID);
    if (!listed && !store::NamesNothing(listed.error()))
      return writeInternalError(res, listed.error(), "list areas for simulation path");
    // An instance that does not exist and one without areas get the same 404; only a failing read
    // is a 500.
    if (!listed || listed->empty()) return writeError(res, 404, "protocol instance has no areas");
    for (const auto& a : *listed) areas.push_back(a.ID);
  }
  // Kept from before the protocol filter, since a path leaving the filtered areas needs the full
  // list for its reload.
  const std::vector<std::string> unfiltered = areas;
  bool narrowed = false;
  // The filter applies only to areas the request listed itself; those taken from pi_id are all
  // loaded. An area with no known protocol is dropped.
  if (!in.areaIDs.empty() && !in.protocol.empty()) {
    auto protocols = store_.GetAreaProtocols(ctx, areas);
    if (!protocols) return writeInternalError(res, protocols.error(), "get area protocols for simulation path");
    std::vector<std::string> kept;
    for (const auto& a : areas)
      if (auto it = protocols->find(a); it != protocols->end() && it->second == in.protocol) kept.push_back(a);
    if (kept.empty()) return writeError(res, 400, "no areas match protocol " + in.protocol);
    // True only if the filter removed something: three areas of which two match narrow the scope,
    // three of three do not, and then no reload is needed.
    narrowed = kept.size() != areas.size();
    areas = std::move(kept);
  }
  if (auto msg = paths::protocolFamilyConflict(in.protocol, in.sourceAddr, in.destAddr, "", in.addressFamily);
      !msg.empty())
    return writeError(res, 400, msg);
  std::string af = in.addressFamily;
  if (!af.empty() && af != "clns" && af != "ipv4" && af != "ipv6")
    return writeError(res, 400, "address_family must be one of: clns, ipv4, ipv6");
  // Derives the family when none was sent. A colon in either address wins and gives ipv6, even
  // with protocol isis; otherwise isis gives clns, and a request without addresses or protocol
  // gives ipv4.
  if (af.empty()) {
    if (in.sourceAddr.find(':') != std::string::npos || in.destAddr.find(':') != std::string::npos) af = "ipv6";
    else if (in.protocol == "isis") af = "clns";
    else af = "ipv4";
  }

  auto loaded = paths::loadPerAreaDataWithHierarchy(ctx, store_, opts_.topology_cache, areas, at, log_);
  if (!loaded) return writeInternalError(res, loaded.error(), "load per-area data for simulation path");
  std::unique_ptr<paths::PerAreaData> model = std::move(*loaded);
  model->displayMode = displayNameMode(ctx);
  auto both = [&](const paths::PerAreaData& m) { return m.hasDevice(in.sourceID) && m.hasDevice(in.destID); };
  // Stays empty when the model lacks either device or finds no domain crossing; its presence
  // selects the stitched branch further down.
  std::optional<paths::PathResult> verdict;
  if (both(*model)) verdict = paths::crossDomainVerdict(ctx, store_, *model, in.sourceID, in.destID, at, &log_);
  // The protocol filter may have cut away a device or the domains between the two, so the scope is
  // rebuilt from the unfiltered areas and loaded again.
  if (narrowed && (!both(*model) || verdict)) {
    auto list = paths::rebuildScopeAreaIDs(ctx, store_, unfiltered, in.sourceID, in.destID, in.sourceAddr,
                                           in.destAddr, in.protocol);
    auto second = paths::loadPerAreaDataWithHierarchy(ctx, store_, opts_.topology_cache, list, at, log_);
    if (!second) {
      // Not fatal: the request goes on with the narrowed model and the verdict it already has.
      log_.Warn("simulation path: unfiltered cross-domain scope reload failed", {logging::Err(second.error())});
    } else {
      (*second)->displayMode = model->displayMode;
      // The wider model replaces the first only if it holds both devices and confirms the
      // crossing. If it holds both but finds no crossing, the verdict is cleared and the narrowed
      // model stays, so the path is computed within the requested protocol's areas.
      if (both(**second)) {
        if (auto again = paths::crossDomainVerdict(ctx, store_, **second, in.sourceID, in.destID, at, &log_)) {
          model = std::move(*second);
          verdict = std::move(again);
        } else {
          verdict.reset();
        }
      }
    }
  }

  // Consumes in.mutations; everything after this must use the expanded list, which the reference
  // below borrows from expanded.
  auto expanded = whatif::expandSRLGMutations(ctx, store_, std::move(in.mutations));
  if (!expanded) return writeInternalError(res, expanded.error(), "expand srlg mutations");
  const auto& mutations = expanded->mutations;
  // Resolved on the unchanged model, before any mutation is applied, and reused by the clone's
  // edit and by the EIGRP steps.
  const whatif::DevicePairs pairs = whatif::resolveLinkDevicePairs(ctx, store_, *model, mutations, at, log_);
  // Mutations that name nothing change nothing; the answer says so, so that a typo does
  // not read as a harmless change.
  const auto skipped = whatif::unknownMutationTargets(ctx, store_, *model, mutations, pairs);
  // Both branches answer through this, so skipped mutations are reported either way; the key is
  // absent when nothing was skipped.
  auto answer = [&](const paths::PathResult& r) {
    json j = json(r);
    if (!skipped.empty()) j["skipped_mutations"] = skipped;
    return j;
  };
  // Only the clone is edited. The EIGRP steps below still need the model as observed to compare
  // the mutations against, so the two must stay separate.
  auto clone = whatif::clonePerAreaData(*model);
  whatif::applyMutations(*clone, mutations, pairs);
  // Asked of the clone after the edit: what counts is whether the device is in the changed
  // topology.
  if (!clone->hasDevice(in.sourceID)) return writeError(res, 404, "source device not found in topology");
  if (!clone->hasDevice(in.destID)) return writeError(res, 404, "destination device not found in topology");

  std::optional<paths::PathResult> cross;
  // The verdict is taken again on the changed model, as its paths must reflect the mutations. If
  // the clone gives none, control falls through to the single-domain computation; a pair without a
  // verdict before the change is not asked again.
  if (verdict) cross = paths::crossDomainVerdict(ctx, store_, *clone, in.sourceID, in.destID, at, &log_);
  std::vector<std::string> eigrp_dirs;
  if (cross) {
    paths::PathResult r = std::move(*cross);
    auto [edges, as_pairs] = paths::loadInterDomainEdges(ctx, store_, *clone, af, at, &log_);
    // No chain model: every segment inside a domain is the shortest-path projection on
    // the changed model, so before and after stay comparable; an EIGRP segment is the
    // observed chain less the branches the change touches.
    auto chain = paths::newChainCtx(nullptr, ctx, &store_, *clone, at, in.protocol);
    whatif::useSimulationChain(*chain, store_, *model, pairs, mutations);
    const bool v6 = af == "ipv6";
    // Each direction needs an IPv6 target at its far end. Without one its stitch is skipped, the
    // verdict's own path is kept and a note is added below.
    std::string dest_target, src_target;
    if (v6) {
      dest_target = paths::ipv6StitchTarget(ctx, store_, in.destID, in.destAddr);
      src_target = paths::ipv6StitchTarget(ctx, store_, in.sourceID, in.sourceAddr);
    }
    bool fwd_done = false, rev_done = false;
    // One history scope per direction, so that a refusal note on the forward path draws on the
    // forward lookups alone, and likewise for the reverse.
    auto [fctx, facc] = paths::withEigrpHistoryScope(ctx);
    auto [rctx, racc] = paths::withEigrpHistoryScope(ctx);
    // Both directions share one chain, and with it this flag. It is cleared before each stitch and
    // read right after, otherwise a touched forward path would also be reported as reverse.
    chain->eigrpTouched = false;
    if (!v6 || !dest_target.empty()) {
      if (auto p = paths::stitchCrossDomainPath(fctx, store_, *clone, chain.get(), in.sourceID, as_pairs, in.destID,
                                                dest_target, edges, at, &log_)) {
        r.ForwardPath = std::move(*p);
        // One stitched direction is enough to mark the whole result multi-domain; the other may
        // still hold the verdict's path.
        r.PathKind = "multi-domain";
        fwd_done = true;
      } else if (r.ForwardPath) {
        paths::appendEigrpStitchRefusal(&*r.ForwardPath, facc->snapshot());
      }
    }
    if (chain->eigrpTouched) eigrp_dirs.push_back("forward");
    chain->eigrpTouched = false;
    if (!v6 || !src_target.empty()) {
      if (auto p = paths::stitchCrossDomainPath(rctx, store_, *clone, chain.get(), in.destID, as_pairs, in.sourceID,
                                                src_target, edges, at, &log_)) {
        r.ReversePath = std::move(*p);
        r.PathKind = "multi-domain";
        rev_done = true;
      } else if (r.ReversePath) {
        paths::appendEigrpStitchRefusal(&*r.ReversePath, racc->snapshot());
      }
    }
    if (chain->eigrpTouched) eigrp_dirs.push_back("reverse");
    // Folds both scopes back into the request's context, ahead of the read-error check that
    // decides whether the result can be answered.
    paths::absorbEigrpHistory(ctx, *facc);
    paths::absorbEigrpHistory(ctx, *racc);
    // Taken only after both stitches, because a stitch can fill an optional that was empty until
    // then. Null means the direction has no path, and the note and interface helpers below receive
    // it as such.
    paths::PathInfo* fwd = r.ForwardPath ? &*r.ForwardPath : nullptr;
    paths::PathInfo* rev = r.ReversePath ? &*r.ReversePath : nullptr;
    if (v6) {
      if (!fwd_done) paths::appendIPv6StitchNote(fwd, paths::resolveLabel(*clone, in.destID), dest_target);
      if (!rev_done) paths::appendIPv6StitchNote(rev, paths::resolveLabel(*clone, in.sourceID), src_target);
    }
    // For a past instant with no inter-domain edges, each direction that was not stitched gets a
    // note saying so.
    if (at != Time{} && edges.empty()) {
      if (!fwd_done) paths::appendTimeTravelNoSessionNote(fwd);
      if (!rev_done) paths::appendTimeTravelNoSessionNote(rev);
    }
    // Must follow the stitches, as it reads the final hops and route types.
    r.Warning = pathWarning(r, eigrp_dirs);
    paths::appendRouterExportedScopeNote(fwd, clone.get());
    paths::appendRouterExportedScopeNote(rev, clone.get());
    paths::enrichPathInterfaces(ctx, store_, *clone, fwd, af);
    paths::enrichPathInterfaces(ctx, store_, *clone, rev, af);
    r.SourceAddr = in.sourceAddr;
    r.DestAddr = in.destAddr;
    r.Protocol = in.protocol;
    r.AddressFamily = af;
    // A failed EIGRP history read surfaces only here and discards the result. It comes before the
    // audit entry, so a request that ends in this 500 leaves none.
    if (auto err = paths::eigrpResolverReadError(ctx))
      return writeInternalError(res, *err, "read EIGRP route history for simulation");
    // Filed under the protocol instance, or under the source device when only areas were sent. The
    // count is that of the expanded mutations.
    audit(req, "simulate_path", "simulation", in.piID.empty() ? in.sourceID : in.piID,
          json{{"source_id", in.sourceID}, {"dest_id", in.destID}, {"mutations", mutations.size()}});
    return writeJSON(res, 200, answer(r));
  }

  paths::PathResult r;
  // No domain crossing: each direction is computed on its own over the clone, since costs can
  // differ by direction and the reverse path need not mirror the forward one.
  paths::PathInfo fwd = paths::computeAreaAwarePathAnchored(*clone, in.sourceID, in.destID, {});
  paths::PathInfo rev = paths::computeAreaAwarePathAnchored(*clone, in.destID, in.sourceID, {});
  paths::relabelISISPath(clone.get(), &fwd);
  paths::relabelISISPath(clone.get(), &rev);
  r.ForwardPath = std::move(fwd);
  r.ReversePath = std::move(rev);
  // EIGRP has no recomputed path, so a direction left without hops is tried against the observed
  // chain. The unchanged model is used, with the mutations passed beside it.
  if (!model->eigrpAreas.empty()) {
    struct dir {
      std::optional<paths::PathInfo>* path;
      const std::string *from, *to;
      const char* word;
    };
    for (const dir& d : {dir{&r.ForwardPath, &in.sourceID, &in.destID, "forward"},
                         dir{&r.ReversePath, &in.destID, &in.sourceID, "reverse"}}) {
      // A direction that already has hops keeps them; the observed chain only fills a gap.
      if (*d.path && !(*d.path)->Hops.empty()) continue;
      auto [dctx, acc] = paths::withEigrpHistoryScope(ctx);
      auto sim = whatif::eigrpSimulatedObserved(dctx, store_, *model, *d.from, *d.to, pairs, mutations);
      paths::absorbEigrpHistory(ctx, *acc);
      // The two results are independent: without an observed path the empty one stays, and the
      // direction is still named in the warning if the change removed all of its chain.
      if (sim.path) *d.path = std::move(sim.path);
      if (sim.allRemoved) eigrp_dirs.push_back(d.word);
    }
  }
  paths::enrichPathInterfaces(ctx, store_, *clone, r.ForwardPath ? &*r.ForwardPath : nullptr, "");
  paths::enrichPathInterfaces(ctx, store_, *clone, r.ReversePath ? &*r.ReversePath : nullptr, "");
  // Set after the EIGRP fallback, so that a direction it filled is not counted as a projection.
  r.Warning = pathWarning(r, eigrp_dirs);
  paths::appendRouterExportedScopeNote(r.ForwardPath ? &*r.ForwardPath : nullptr, clone.get());
  paths::appendRouterExportedScopeNote(r.ReversePath ? &*r.ReversePath : nullptr, clone.get());
  // The same last check as in the stitched branch, again ahead of the audit and the answer.
  if (auto err = paths::eigrpResolverReadError(ctx))
    return writeInternalError(res, *err, "read EIGRP route history for simulation");
  audit(req, "simulate_path", "simulation", in.piID.empty() ? in.sourceID : in.piID,
        json{{"source_id", in.sourceID}, {"dest_id", in.destID}, {"mutations", mutations.size()}});
  writeJSON(res, 200, answer(r));
}

}  // namespace lantix::api::handlers
