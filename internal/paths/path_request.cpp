/*
 * Answers one path request, either from a device to a prefix or both ways between two devices. The
 * request's areas are widened by the destination's, cut down by protocol and then by address
 * family, and just then loaded into a model that the remaining steps read. A prefix request ends
 * in its own branch; a device request first asks whether the two ends lie in different routing
 * domains, and is stitched if so, else searched within the domain. Refusals leave as a PathFailure
 * with 400 for the request, 404 for a missing device or 500 for a failed read. EIGRP read errors
 * gather in the context while paths are built, so each finished answer passes through eigrpCheck
 * last.
 */
#include "internal/paths/path_request.h"

#include <algorithm>
#include <set>

#include "internal/paths/coverage.h"
#include "internal/paths/crossdomain.h"
#include "internal/paths/crossdomain_stitch.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/enrich.h"
#include "internal/paths/explain.h"
#include "internal/paths/paths.h"
#include "internal/paths/prefix.h"
#include "internal/paths/request.h"
#include "internal/paths/stitch_notes.h"

namespace lantix::paths {

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string familyOfAddr(const std::string& a) { return a.find(':') != std::string::npos ? "ipv6" : "ipv4"; }

std::expected<PathResult, PathFailure> refuse(std::string text) {
  return std::unexpected(PathFailure{400, std::move(text), std::nullopt});
}

// Unlike refuse, this keeps the underlying error beside the text, so the caller can tell what
// failed.
std::expected<PathResult, PathFailure> internal(std::string text, const Error& cause) {
  return std::unexpected(PathFailure{500, std::move(text), cause});
}

// The 404 text for an endpoint missing from the model; an EIGRP-only device is told
// apart, since no shortest-path computation applies to it.
std::string pathEndpointMissingMsg(const Context& ctx, store::Store& st, const std::string& device,
                                   const std::string& role) {
  // The test for an empty list is needed because all_of is true on one: without it a device with
  // no memberships would be called EIGRP only. A failed lookup falls back to the plain text below.
  auto ms = st.ListMembershipsByDevice(ctx, device);
  if (ms && !ms->empty() &&
      std::all_of(ms->begin(), ms->end(), [](const store::DeviceAreaMembership& m) { return m.Protocol == "eigrp"; }))
    return role +
           " device runs EIGRP only — EIGRP has no link-state database, so SPF path computation does not apply; "
           "EIGRP paths follow the routers' own RIB (observed path)";
  return role + " device not found in topology";
}

// How the explanation steps name a device.
std::string explanationName(const PerAreaData& m, const std::string& device, const std::string& protocol,
                            const std::string& af) {
  // IS-IS devices go by hostname, then system ID; when both are empty the router ID is used, as
  // for the other protocols.
  if (af == "clns" || protocol == "isis") {
    if (auto h = m.hostnameOf(device); !h.empty()) return h;
    if (auto s = m.systemIDOf(device); !s.empty()) return s;
  }
  return m.routerIDOf(device);
}

// Replaces a finished answer with a 500 when an EIGRP history read failed along the way. It has to
// run after the steps that compute paths, since the error is found in the context they used.
std::expected<PathResult, PathFailure> eigrpCheck(const Context& ctx, PathResult r) {
  if (auto err = eigrpResolverReadError(ctx)) return internal("read EIGRP route history for path", *err);
  return r;
}

// The device branch across routing domains: both directions stitched over eBGP
// sessions between the ASes, each with the notes of what could not be stitched.
PathResult stitchAcrossDomains(const Context& ctx, store::Store& st, const PathRequestOptions& opts, const PerAreaData& m,
                               PathResult answer, const PathRequest& req, const std::string& protocol,
                               const std::string& af) {
  // The reverse direction below uses the same edges and pairs with the two endpoints swapped.
  auto [edges, pairs] = loadInterDomainEdges(ctx, st, m, af, req.at, opts.log);
  auto chain = newChainCtx(opts.chains, ctx, &st, m, req.at, protocol);
  const bool v6 = af == "ipv6";
  std::string dest_target, src_target;
  // Only IPv6 needs a target address up front. If none is found the direction is not tried and
  // gets a note further down; for other families the target stays empty and stitching is tried all
  // the same.
  if (v6) {
    dest_target = ipv6StitchTarget(ctx, st, req.destination, req.destAddr);
    src_target = ipv6StitchTarget(ctx, st, req.source, req.sourceAddr);
  }
  // Each direction records its EIGRP history in a scope of its own, so that a refusal note on one
  // path draws on that direction's reads and not on the other's.
  auto [fctx, facc] = withEigrpHistoryScope(ctx);
  auto [rctx, racc] = withEigrpHistoryScope(ctx);
  bool fwd_done = false, rev_done = false;
  if (!v6 || !dest_target.empty()) {
    // A stitched path replaces the one that came with the verdict. When stitching gives nothing,
    // the verdict's path stays and takes the refusal note instead.
    if (auto p = stitchCrossDomainPath(fctx, st, m, chain.get(), req.source, pairs, req.destination, dest_target,
                                       edges, req.at, opts.log)) {
      answer.ForwardPath = std::move(*p);
      answer.PathKind = "multi-domain";
      fwd_done = true;
    } else if (answer.ForwardPath) {
      appendEigrpStitchRefusal(&*answer.ForwardPath, facc->snapshot());
    }
  }
  if (!v6 || !src_target.empty()) {
    if (auto p = stitchCrossDomainPath(rctx, st, m, chain.get(), req.destination, pairs, req.source, src_target,
                                       edges, req.at, opts.log)) {
      answer.ReversePath = std::move(*p);
      answer.PathKind = "multi-domain";
      rev_done = true;
    } else if (answer.ReversePath) {
      appendEigrpStitchRefusal(&*answer.ReversePath, racc->snapshot());
    }
  }
  // Folds both scopes back into the request's context, which the caller's eigrpCheck reads
  // afterwards.
  absorbEigrpHistory(ctx, *facc);
  absorbEigrpHistory(ctx, *racc);
  // Taken only now, because stitching may have filled a direction that was empty before. A null
  // pointer stands for a direction without a path.
  PathInfo* fwd = answer.ForwardPath ? &*answer.ForwardPath : nullptr;
  PathInfo* rev = answer.ReversePath ? &*answer.ReversePath : nullptr;
  if (v6) {
    if (!fwd_done) appendIPv6StitchNote(fwd, resolveLabel(m, req.destination), dest_target);
    if (!rev_done) appendIPv6StitchNote(rev, resolveLabel(m, req.source), src_target);
  }
  // Applies to a request for a past time for which no edge between domains was loaded at all; a
  // direction that was stitched is left without the note.
  if (req.at != Time{} && edges.empty()) {
    if (!fwd_done) appendTimeTravelNoSessionNote(fwd);
    if (!rev_done) appendTimeTravelNoSessionNote(rev);
  }
  appendRouterExportedScopeNote(fwd, &m);
  appendRouterExportedScopeNote(rev, &m);
  enrichPathInterfaces(ctx, st, m, fwd, af);
  enrichPathInterfaces(ctx, st, m, rev, af);
  return answer;
}

}  // namespace

// Builds the scope for a second load after the protocol filter proved too narrow. It works in two
// passes, address family and then the source's own AS. A failed lookup ends the work with the list
// reached so far, and a pass that would leave nothing is ignored, so the result is empty only if
// `areas` was.
std::vector<std::string> rebuildScopeAreaIDs(const Context& ctx, store::Store& st,
                                             const std::vector<std::string>& areas, const std::string& source,
                                             const std::string& dest, const std::string& source_addr,
                                             const std::string& dest_addr, const std::string& protocol) {
  auto families = st.GetAreaAddressFamilies(ctx, areas);
  if (!families) return areas;
  std::vector<std::string> list = areas;
  // Areas marked "multi" fit either family and are not counted: ipv4 with multi is one family and
  // needs no filtering, ipv4 with ipv6 is two.
  std::set<std::string> distinct;
  for (const auto& a : areas)
    if (auto it = families->find(a); it != families->end() && it->second != "multi") distinct.insert(it->second);
  if (distinct.size() >= 2) {
    std::string want;
    // The source address outranks the destination address, and both outrank the protocol. With no
    // address and a protocol such as isis, `want` stays empty and the families the two devices
    // share decide.
    if (!source_addr.empty()) {
      want = familyOfAddr(source_addr);
    } else if (!dest_addr.empty()) {
      want = familyOfAddr(dest_addr);
    } else if (protocol == "ospfv2") {
      want = "ipv4";
    } else if (protocol == "ospfv3") {
      want = "ipv6";
    }
    if (!want.empty()) {
      std::vector<std::string> kept;
      for (const auto& a : areas) {
        auto it = families->find(a);
        if (it != families->end() && (it->second == want || it->second == "multi")) kept.push_back(a);
      }
      if (!kept.empty()) list = std::move(kept);
    } else {
      auto shared = filterAreasBySharedAF(ctx, st, areas, *families, source, dest);
      // Any other outcome leaves the list unfiltered, since this function has no way to refuse a
      // request.
      if (shared.outcome == 0 && !shared.areas.empty()) list = std::move(shared.areas);
    }
  }
  if (protocol.empty()) return list;
  auto protocols = st.GetAreaProtocols(ctx, list);
  auto owners = st.GetAreaASIDs(ctx, list);
  auto src_areas = st.ListAreaIDsForDevice(ctx, source);
  if (!protocols || !owners || !src_areas) return list;
  auto src_owners = st.GetAreaASIDs(ctx, *src_areas);
  if (!src_owners) return list;
  std::set<std::string> src_as;
  for (const auto& a : *src_areas)
    if (auto it = src_owners->find(a); it != src_owners->end()) src_as.insert(it->second);
  std::vector<std::string> kept;
  for (const auto& a : list) {
    auto as = owners->find(a);
    auto pr = protocols->find(a);
    // Drops the other protocols inside the source's AS but keeps foreign areas whatever they run.
    // For ospfv2 with the source in AS 65001, an isis area of 65001 goes and an isis area of 65002
    // stays, so a destination there can still be reached. An area with no recorded owner is kept.
    const bool own_as = as != owners->end() && src_as.contains(as->second);
    const bool other_protocol = pr == protocols->end() || pr->second != protocol;
    if (own_as && other_protocol) continue;
    kept.push_back(a);
  }
  return kept.empty() ? list : kept;
}

std::expected<PathResult, PathFailure> computePathRequest(const Context& ctx, store::Store& st, PathRequest req,
                                                          const PathRequestOptions& opts) {
  // The zero time means live; it selects between the live and the dated membership lookups below.
  const bool historical = req.at != Time{};
  // Each area once: the work below is per area, never per copy of one.
  std::vector<std::string> areas = canonicalAreaIDs(req.areas);

  // The destination's areas join the scope when none of them is in it yet.
  if (!req.destination.empty()) {
    auto dest_areas = historical ? st.ListAreaIDsForDeviceAt(ctx, req.destination, req.at)
                                 : st.ListAreaIDsForDevice(ctx, req.destination);
    // A failed lookup costs the widening but not the request, which goes on with the areas the
    // caller named.
    if (!dest_areas) {
      if (opts.log)
        opts.log->Warn("path auto-scope: destination area lookup failed — not widening scope",
                       {logging::Err(dest_areas.error()), logging::String("destination", req.destination)});
    } else if (std::none_of(dest_areas->begin(), dest_areas->end(), [&](const auto& a) { return has(areas, a); })) {
      // With the destination in A and B, a scope of A stays as it is, while a scope of C becomes
      // C, A, B. The test inside the loop guards against a membership list that repeats an area.
      for (const auto& a : *dest_areas)
        if (!has(areas, a)) areas.push_back(a);
    }
  }

  if (auto text = protocolFamilyConflict(req.protocol, req.sourceAddr, req.destAddr, req.prefix, req.af);
      !text.empty())
    return refuse(text);
  // Kept after the destination's areas have joined and before any filter, so that `reload` can
  // start again from the whole scope.
  const std::vector<std::string> unnarrowed = areas;

  auto protocols = st.GetAreaProtocols(ctx, areas);
  if (!protocols) return internal("get area protocols", protocols.error());
  // Worked out before the protocol filter, which may remove the EIGRP areas; the fallback to
  // observed routes near the end depends on it.
  const bool eigrp_in_scope = std::any_of(areas.begin(), areas.end(), [&](const auto& a) {
    auto it = protocols->find(a);
    return it != protocols->end() && it->second == "eigrp";
  });
  bool narrowed = false;
  std::string protocol = req.protocol;
  if (!req.protocol.empty()) {
    std::vector<std::string> kept;
    for (const auto& a : areas) {
      auto it = protocols->find(a);
      if (it != protocols->end() && it->second == req.protocol) kept.push_back(a);
    }
    if (kept.empty()) return refuse("no areas match protocol " + req.protocol);
    // True when the protocol filter removed at least one area. From here on a missing endpoint may
    // be the filter's doing, so some refusals are held back and a wider reload is allowed.
    narrowed = kept.size() != areas.size();
    areas = std::move(kept);
  } else {
    std::set<std::string> seen;
    for (const auto& a : areas)
      if (auto it = protocols->find(a); it != protocols->end()) seen.insert(it->second);
    // With no protocol asked for, one is inferred only if the areas agree on it. In a mixed scope
    // it stays empty, and the later steps must cope with that.
    if (seen.size() == 1) protocol = *seen.begin();
  }

  if (areas.size() > 1) {
    auto families = st.GetAreaAddressFamilies(ctx, areas);
    if (!families) return internal("get area address families", families.error());
    std::set<std::string> distinct;
    for (const auto& a : areas)
      if (auto it = families->find(a); it != families->end() && it->second != "multi") distinct.insert(it->second);
    if (distinct.size() >= 2) {
      // The family of the prefix comes before that of the source address when both are given.
      const bool prefix_parsed = !req.prefixFamily.empty();
      if (prefix_parsed || !req.sourceAddr.empty()) {
        const std::string want = prefix_parsed ? req.prefixFamily : familyOfAddr(req.sourceAddr);
        std::vector<std::string> kept;
        for (const auto& a : areas) {
          auto it = families->find(a);
          if (it != families->end() && (it->second == want || it->second == "multi")) kept.push_back(a);
        }
        if (prefix_parsed) {
          auto src_areas = historical ? st.ListAreaIDsForDeviceAt(ctx, req.source, req.at)
                                      : st.ListAreaIDsForDevice(ctx, req.source);
          // Two tests in this order tell two refusals apart. With an IPv4 area A and an IPv6 area
          // B in scope, a source only in A and an IPv6 prefix, the first test passes on `areas`
          // and the second fails on `kept`, so the text names the missing family.
          if (!src_areas) return internal("get source area memberships", src_areas.error());
          if (std::none_of(src_areas->begin(), src_areas->end(), [&](const auto& a) { return has(areas, a); }))
            return refuse("no path possible — source is not in the selected scope");
          if (std::none_of(src_areas->begin(), src_areas->end(), [&](const auto& a) { return has(kept, a); }))
            return refuse("no path possible — source has no " + std::string(want == "ipv6" ? "IPv6" : "IPv4") +
                          " area in the selected scope");
        }
        if (kept.empty()) return refuse("no path possible — no areas match the selected address family");
        areas = std::move(kept);
      } else {
        // A request without a destination passes the source twice, so the comparison rests on the
        // source's own families.
        auto shared = filterAreasBySharedAF(ctx, st, areas, *families, req.source,
                                            req.destination.empty() ? req.source : req.destination);
        switch (shared.outcome) {
          case 0:
            areas = std::move(shared.areas);
            break;
          // After narrowing, an endpoint outside the scope is not refused yet: the areas stay as
          // they are and the recovery further down looks for it in the wider scope.
          case 1:
            if (!narrowed) return refuse("no path possible — source is not in the selected scope");
            break;
          case 2:
            if (!narrowed) return refuse("no path possible — destination is not in the selected scope");
            break;
          default:
            return refuse("no path possible — source and destination share no address family in scope");
        }
      }
    }
  }

  if (!req.af.empty() && req.af != "clns" && req.af != "ipv4" && req.af != "ipv6")
    return refuse("af must be one of: clns, ipv4, ipv6");
  if (req.af == "clns" && !req.prefix.empty())
    return refuse("prefix is not supported with af=clns (CLNS has no prefix concept)");

  // The first source that says something wins: the requested family, the source address, the
  // destination address, the prefix, the isis protocol, and last the areas themselves.
  std::string af = req.af;
  if (af.empty()) {
    if (!req.sourceAddr.empty()) {
      af = familyOfAddr(req.sourceAddr);
    } else if (!req.destAddr.empty()) {
      af = familyOfAddr(req.destAddr);
    } else if (!req.prefixFamily.empty()) {
      af = req.prefixFamily;
    } else if (protocol == "isis") {
      af = "clns";
    } else {
      // IPv6 needs at least one ipv6 area and nothing beside it but multi: ipv6 with multi gives
      // ipv6, while multi alone, ipv6 with ipv4, or an area of unknown family gives ipv4. A failed
      // lookup also ends in ipv4 and does not fail the request.
      auto families = st.GetAreaAddressFamilies(ctx, areas);
      bool any6 = false, others_ok = true;
      if (families) {
        for (const auto& a : areas) {
          auto it = families->find(a);
          const std::string f = it == families->end() ? "" : it->second;
          if (f == "ipv6") {
            any6 = true;
          } else if (f != "multi") {
            others_ok = false;
          }
        }
      }
      af = families && any6 && others_ok ? "ipv6" : "ipv4";
    }
  }

  auto loaded = loadPerAreaDataWithHierarchy(ctx, st, opts.cache, areas, req.at,
                                             opts.log ? *opts.log : logging::Logger());
  if (!loaded) return internal("load per-area graphs for path", loaded.error());
  PerAreaData& m = **loaded;
  m.displayMode = opts.displayMode;

  // A prefix request checks its source here and gets no second load. Device requests are checked
  // later, after the recovery has had its chance.
  if (!req.prefix.empty() && !m.hasDevice(req.source))
    return std::unexpected(PathFailure{404, "source device not found in topology", {}});

  PathResult out;
  if (!req.prefix.empty()) {
    PrefixInput in;
    in.in.model = &m;
    in.in.sourceID = req.source;
    in.in.areaIDs = areas;
    in.in.at = req.at;
    in.in.chainAddress = req.destAddr;
    in.chains = opts.chains;
    in.log = opts.log;
    out = computePathToPrefixLongestMatch(ctx, st, in, req.prefix, protocol);
    // Points into `out`, so it may be used only until `out` is moved away in the return of this
    // branch.
    PathInfo* fwd = out.ForwardPath ? &*out.ForwardPath : nullptr;
    enrichPathInterfaces(ctx, st, m, fwd, af);
    relabelISISPath(&m, fwd);
    const std::string matched = out.MatchedPrefix.empty() ? req.prefix : out.MatchedPrefix;
    if (req.explain && fwd) {
      fwd->Explanation = explainPathAF(fwd, explanationName(m, req.source, protocol, af), matched, protocol, af);
      // Must follow the assignment above, which replaces the whole explanation.
      prependLongestMatchStep(fwd);
    }
    appendRouterExportedScopeNote(fwd, &m);
    applyPlainTECaveat(ctx, st, m, req.at, {fwd}, opts.log);
    // The family can still be clns here, inferred from isis when neither an address nor a prefix
    // family was given; labels are then skipped.
    if (af == "ipv4" || af == "ipv6") out.SREnabled = enrichSRLabels(ctx, st, &out, areas, matched);
    out.SourceAddr = req.sourceAddr;
    out.DestAddr = req.destAddr;
    out.Protocol = protocol;
    out.AddressFamily = af;
    if (out.Source.empty() && fwd && fwd->TotalCost >= 0) out.Source = protocol.empty() ? "ospf" : protocol;
    return eigrpCheck(ctx, std::move(out));
  }

  if (req.source == req.destination) return refuse("source and destination must be different");
  // An endpoint that the protocol filter removed is looked for again in the scope as
  // it was before narrowing: two routing domains can still be stitched over BGP.
  PerAreaData* model = &m;
  std::unique_ptr<PerAreaData> widened_model;
  std::optional<PathResult> verdict;
  bool widened = false;
  // Loads the wider scope as a separate model and leaves `m` untouched. Failure is logged and
  // gives null, so each caller falls back to what the first model offers.
  auto reload = [&](const char* failure) -> std::unique_ptr<PerAreaData> {
    auto list = rebuildScopeAreaIDs(ctx, st, unnarrowed, req.source, req.destination, req.sourceAddr, req.destAddr,
                                    req.protocol);
    auto second = loadPerAreaDataWithHierarchy(ctx, st, opts.cache, list, req.at,
                                               opts.log ? *opts.log : logging::Logger());
    if (!second) {
      if (opts.log) opts.log->Warn(failure, {logging::Err(second.error())});
      return nullptr;
    }
    (*second)->displayMode = m.displayMode;
    return std::move(*second);
  };
  // The wider model is adopted only if it holds both endpoints and yields a verdict. Otherwise it
  // is dropped and the checks below report the missing device against the first model.
  if (narrowed && !(m.hasDevice(req.source) && m.hasDevice(req.destination))) {
    if (auto second = reload("device-mode endpoint recovery: unfiltered scope reload failed")) {
      if (second->hasDevice(req.source) && second->hasDevice(req.destination)) {
        if (auto v = crossDomainVerdict(ctx, st, *second, req.source, req.destination, req.at, opts.log)) {
          widened_model = std::move(second);
          model = widened_model.get();
          verdict = std::move(v);
          widened = true;
        }
      }
    }
  }
  if (!model->hasDevice(req.source))
    return std::unexpected(PathFailure{404, pathEndpointMissingMsg(ctx, st, req.source, "source"), {}});
  if (!model->hasDevice(req.destination))
    return std::unexpected(PathFailure{404, pathEndpointMissingMsg(ctx, st, req.destination, "destination"), {}});
  if (!verdict) verdict = crossDomainVerdict(ctx, st, *model, req.source, req.destination, req.at, opts.log);
  // A verdict reached in the filtered scope is asked again in the full one. If the full scope
  // gives none, the verdict is withdrawn and the search within the domain runs on `m`; if the
  // reload fails, the first verdict stands. `widened` avoids loading the same scope twice.
  if (verdict && narrowed && !widened) {
    if (auto second = reload("cross-domain verdict: unfiltered scope reload failed — stitching within the filtered "
                             "scope")) {
      auto again = crossDomainVerdict(ctx, st, *second, req.source, req.destination, req.at, opts.log);
      if (again) {
        widened_model = std::move(second);
        model = widened_model.get();
        verdict = std::move(again);
      } else {
        verdict.reset();
      }
    }
  }
  if (verdict) {
    PathResult v = stitchAcrossDomains(ctx, st, opts, *model, std::move(*verdict), req, protocol, af);
    v.SourceAddr = req.sourceAddr;
    v.DestAddr = req.destAddr;
    v.Protocol = protocol;
    v.AddressFamily = af;
    return eigrpCheck(ctx, std::move(v));
  }

  // The reverse path is a search of its own, not the forward path read backwards, because a link
  // can cost differently from each end.
  std::optional<PathInfo> fwd = computeAreaAwarePathAnchored(m, req.source, req.destination, {});
  std::optional<PathInfo> rev = computeAreaAwarePathAnchored(m, req.destination, req.source, {});
  std::optional<PathInfo> view, view_rev;
  const std::string code_f = chainPreflight(m, req.source, req.destination);
  const std::string code_r = chainPreflight(m, req.destination, req.source);
  // The chain is passed over only when both directions report a code. With one code or none, both
  // go through chainOrSPF, which is handed the path already found.
  if (!code_f.empty() && !code_r.empty()) {
    markChainFallback(&*fwd, code_f);
    markChainFallback(&*rev, code_r);
  } else {
    auto chain = newChainCtx(opts.chains, ctx, &st, m, req.at, protocol);
    auto fa = chain->chainOrSPF(req.source, req.destination, fwd);
    auto ra = chain->chainOrSPF(req.destination, req.source, rev);
    // Two absent paths count as equal and one absent path as different. A path built by the chain
    // differs even when its devices are the same.
    auto differs = [](const std::optional<PathInfo>& a, const std::optional<PathInfo>& b) {
      if (a.has_value() != b.has_value()) return true;
      return a && (a->PathModel == "chain" || pathDeviceKey(a->Hops) != pathDeviceKey(b->Hops));
    };
    // Saves the plain search result beside the chain's answer. This has to happen before `fwd` and
    // `rev` are overwritten below.
    if (differs(fa.path, fwd)) {
      view = fwd;
      if (view) view->PathModel = "spf";
    }
    if (differs(ra.path, rev)) {
      view_rev = rev;
      if (view_rev) view_rev->PathModel = "spf";
    }
    fwd = std::move(fa.path);
    rev = std::move(ra.path);
    // Taken from the forward direction alone, because in the reverse run the address resolved
    // would belong to the source.
    if (!fa.resolvedAddress.empty()) {
      out.ResolvedDestAddr = fa.resolvedAddress;
      out.ResolvedDestKind = fa.resolvedKind;
    }
  }
  // EIGRP has no graph to search: a direction without hops follows the routers'
  // observed routes when its start is an EIGRP device.
  if (eigrp_in_scope) {
    // A path that already has hops is not replaced, and when no observed path is found the earlier
    // result stays.
    auto empty = [](const std::optional<PathInfo>& p) { return !p || p->Hops.empty(); };
    if (empty(fwd) && deviceInEigrpScope(m, req.source))
      if (auto obs = eigrpObservedPathInfo(ctx, st, m, req.source, req.destination)) fwd = std::move(obs);
    if (empty(rev) && deviceInEigrpScope(m, req.destination))
      if (auto obs = eigrpObservedPathInfo(ctx, st, m, req.destination, req.source)) rev = std::move(obs);
  }
  // The saved views are relabelled too, as they can be returned beside the main paths. Interface
  // details go to the two main paths only.
  for (auto* p : {&fwd, &rev, &view, &view_rev})
    if (*p) relabelISISPath(&m, &**p);
  enrichPathInterfaces(ctx, st, m, fwd ? &*fwd : nullptr, af);
  enrichPathInterfaces(ctx, st, m, rev ? &*rev : nullptr, af);
  if (req.explain) {
    const std::string src_name = explanationName(m, req.source, protocol, af);
    const std::string dst_name = explanationName(m, req.destination, protocol, af);
    // An explanation attached by an earlier step is kept; only an empty one is filled in.
    if (fwd && fwd->Explanation.empty()) fwd->Explanation = explainPathAF(&*fwd, src_name, dst_name, protocol, af);
    if (rev && rev->Explanation.empty()) rev->Explanation = explainPathAF(&*rev, dst_name, src_name, protocol, af);
  }
  appendRouterExportedScopeNote(fwd ? &*fwd : nullptr, &m);
  appendRouterExportedScopeNote(rev ? &*rev : nullptr, &m);
  applyPlainTECaveat(ctx, st, m, req.at,
                     {fwd ? &*fwd : nullptr, rev ? &*rev : nullptr, view ? &*view : nullptr,
                      view_rev ? &*view_rev : nullptr},
                     opts.log);
  if (af == "clns") {
    enrichCLNSHops(ctx, st, m, areas, fwd ? &*fwd : nullptr);
    enrichCLNSHops(ctx, st, m, areas, rev ? &*rev : nullptr);
  }
  // Moved out last, since the steps above work through pointers into `fwd` and `rev`.
  out.ForwardPath = std::move(fwd);
  out.ReversePath = std::move(rev);
  out.SourceAddr = req.sourceAddr;
  out.DestAddr = req.destAddr;
  out.Protocol = protocol;
  out.AddressFamily = af;
  out.PathKind = "igp";
  // The views are computed either way but returned only with an explanation.
  if (req.explain) {
    out.SourceView = std::move(view);
    out.SourceViewReverse = std::move(view_rev);
  }
  return eigrpCheck(ctx, std::move(out));
}

}  // namespace lantix::paths
