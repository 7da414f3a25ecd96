/*
 * Explains, step by step, why no path was computed between two devices. Area membership comes
 * first, then shared IGP instance, shared areas, backbone presence, entry ABRs, exit ABRs and
 * finally backbone topology. The order matters: each check assumes the earlier ones held, and a
 * decisive finding returns at once, so the last step is normally the most specific reason. It only
 * reads the loaded PerAreaData and its graphs.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/paths/paths.h"

namespace lantix::paths {

namespace {

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// An ID without a label is cut to its first 8 bytes plus an ellipsis, which keeps long UUIDs
// readable; an ID of 8 bytes or fewer is shown whole.
std::string areaIDsToLabels(const PerAreaData& m, const std::vector<std::string>& ids) {
  std::vector<std::string> labels;
  for (const auto& id : ids) {
    auto it = m.areaLabels.find(id);
    if (it != m.areaLabels.end()) {
      labels.push_back(it->second);
    } else if (id.size() > 8) {
      labels.push_back(id.substr(0, 8) + "…");
    } else {
      labels.push_back(id);
    }
  }
  return join(labels, ", ");
}

// Collects routing domain IDs when `domains` is true, protocol instance IDs otherwise. An empty
// result means "not known", not "belongs to none", so callers must test for it before concluding
// that two devices differ.
std::set<std::string> deviceSet(const PerAreaData& m, const std::string& device, bool domains) {
  std::set<std::string> out;
  if (!m.areaHierarchy) return out;
  for (const auto& a : m.areasOf(device)) {
    const auto* h = m.hierarchyOf(a);
    if (h == nullptr) continue;
    const std::string& v = domains ? h->RoutingDomainID : h->ProtocolInstanceID;
    // Empty IDs are dropped; otherwise two devices with unknown instances would seem to share the
    // instance "".
    if (!v.empty()) out.insert(v);
  }
  return out;
}

bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const auto& x) { return b.contains(x); });
}

}  // namespace

// `dest_areas` may be narrower than the destination's own areas, because it holds those its prefix
// is advertised in. The result has at least one step, since "No path found" is added
// unconditionally.
std::vector<RouteStep> diagnoseNoPath(const PerAreaData& m, const std::string& source, const std::string& dest,
                                      const std::vector<std::string>& source_areas,
                                      const std::vector<std::string>& dest_areas,
                                      const std::vector<std::string>& shared) {
  std::vector<RouteStep> steps;
  auto add = [&](std::string description, std::string detail = "") {
    // The number is taken before the push, so steps count from 1 in the order they are added.
    steps.push_back(RouteStep{static_cast<int>(steps.size() + 1), std::move(description), std::move(detail)});
  };
  const std::string src_name = resolveLabel(m, source), dst_name = resolveLabel(m, dest);
  const auto& dest_own = m.areasOf(dest);
  std::string detail = fmt::format("Source {} in areas [{}], destination {} in areas [{}]", src_name,
                                   areaIDsToLabels(m, source_areas), dst_name, areaIDsToLabels(m, dest_own));
  // Only the sizes are compared: a destination in 2 areas with its prefix advertised in 1 gets the
  // extra note.
  if (dest_areas.size() != dest_own.size())
    detail += fmt::format(" — its prefix is only advertised in [{}], so only those areas can reach it",
                          areaIDsToLabels(m, dest_areas));
  add("No path found", detail);

  if (m.areaHierarchy) {
    auto si = deviceSet(m, source, false), di = deviceSet(m, dest, false);
    // Both sets must be known before a mismatch counts; with either one empty, the area checks
    // below run instead.
    if (!si.empty() && !di.empty() && !intersects(si, di)) {
      const std::string lists = fmt::format("Source instances: [{}]; destination instances: [{}]",
                                            join(m.deviceInstanceLabels(source), ", "),
                                            join(m.deviceInstanceLabels(dest), ", "));
      if (intersects(deviceSet(m, source, true), deviceSet(m, dest, true))) {
        add("Source and destination share no IGP instance",
            lists +
                " — same routing domain, but no shared IGP instance and no shared device bridges them. Redistribution "
                "possible — path not computable.");
      } else {
        add("Different routing domains — no IGP path can exist",
            lists + ". Inter-domain connectivity, if any, is BGP.");
      }
      // Area and ABR checks only make sense inside one IGP instance, so they are skipped here.
      return steps;
    }
  }
  // Neither branch returns: a failed intra-area path can still be replaced by one through the
  // backbone, so the inter-area checks follow.
  if (!shared.empty()) {
    add(fmt::format("Intra-area: {} shared area(s) [{}] but no SPF path in any of them", shared.size(),
                    areaIDsToLabels(m, shared)),
        "Source and destination are in the same area but not connected by any up links");
  } else {
    add("Intra-area: no shared areas between source and destination");
  }
  const std::string backbone_label = m.lookup(m.areaLabels, m.backboneID);
  // Both conditions are needed: two instances with a single backbone in scope still get the
  // single-backbone wording.
  const bool per_instance = m.scopeInstanceCount() > 1 && m.backboneIDs.size() > 1;
  if (m.backboneIDs.empty()) {
    add("Inter-area: no backbone area in scope",
        "Inter-area routing requires area 0.0.0.0 (OSPF) or level-2 (IS-IS) to be in the selected scope");
    return steps;
  }
  if (per_instance) {
    add(fmt::format("Inter-area: {} backbone areas in scope (one per protocol instance), checking ABR join points",
                    m.backboneIDs.size()),
        "Each protocol instance has its own backbone; ABRs only pair within one instance");
  } else {
    add(fmt::format("Inter-area: backbone {} is in scope, checking ABR join points", backbone_label));
  }
  auto is_abr = [&](const std::string& d) {
    return m.isABR(d);
  };
  std::vector<std::string> entries;
  for (const auto& area : source_areas) {
    auto t = m.dijkstraFull(area, source);
    if (!t) continue;
    // A source that sits in the backbone needs no ABR to enter it, so it is listed as its own
    // entry whatever its ABR flag.
    if (m.isBackboneArea(area)) entries.push_back(fmt::format("{} (self, in backbone){}", src_name, m.instanceSuffix(area)));
    std::vector<std::string> reached;
    // With a negative root there are no distances to use, so the source itself is the only
    // candidate.
    if (t->root < 0) {
      reached.push_back(source);
    } else {
      for (int v = 0; v < t->graph->NodeCount(); ++v)
        if (t->dist[v] >= 0) reached.emplace_back(t->graph->NodeID(v));
    }
    for (const auto& d : reached) {
      if (!is_abr(d)) continue;
      if (!m.deviceBackboneArea(d).empty()) {
        entries.push_back(resolveLabel(m, d) + m.instanceSuffix(area));
      } else {
        // A reachable ABR without a backbone area gets its own step, numbered ahead of the entry
        // ABR summary, because it is often the very device the reader expected to be used.
        add(fmt::format("ABR {} (is_abr=true) is NOT in backbone — cannot be entry ABR", resolveLabel(m, d)),
            fmt::format("Device areas: [{}], backbone: {}", areaIDsToLabels(m, m.areasOf(d)), backbone_label));
      }
    }
  }
  if (entries.empty()) {
    // The count tells two cases apart: 0 points at missing ABR flags, while 2 means flagged
    // devices exist but are unreachable or outside the backbone.
    int flagged = 0;
    for (const auto& area : source_areas) {
      auto g = m.graphs.find(area);
      if (g == m.graphs.end()) continue;
      for (const auto& d : g->second->Devices)
        if (is_abr(d.ID)) ++flagged;
    }
    add(fmt::format("Entry ABRs: NONE found (source areas have {} ABR-flagged device(s), but none reachable AND in "
                    "backbone)",
                    flagged),
        "Check: (1) devices have is_abr=true in DB, (2) ABR has device_area_membership for backbone area, (3) links "
        "exist in source area between source and ABR");
    return steps;
  }
  add(fmt::format("Entry ABRs: [{}]", join(entries, ", ")));
  // Exits are judged by ABR flag and backbone membership alone; unlike for entries, no SPF is run
  // from the destination's side.
  std::vector<std::string> exits;
  for (const auto& area : dest_areas) {
    auto g = m.graphs.find(area);
    if (g == m.graphs.end()) continue;
    if (m.isBackboneArea(area)) exits.push_back(fmt::format("{} (self, in backbone){}", dst_name, m.instanceSuffix(area)));
    for (const auto& d : g->second->Devices) {
      // The destination is skipped here because the line above the loop already lists it when the
      // area is a backbone.
      if (d.ID == dest || !is_abr(d.ID) || m.deviceBackboneArea(d.ID).empty()) continue;
      exits.push_back(resolveLabel(m, d.ID) + m.instanceSuffix(area));
    }
  }
  if (exits.empty()) {
    add("Exit ABRs: NONE found in destination areas",
        "No ABR in destination's areas is also in backbone — check ABR flags and backbone membership");
    return steps;
  }
  add(fmt::format("Exit ABRs: [{}]", join(exits, ", ")));
  // Reaching this point means both sides have candidates, so what remains is the backbone between
  // them.
  if (per_instance) {
    std::vector<std::string> parts;
    for (const auto& b : m.backboneIDs) {
      auto g = m.graphs.find(b);
      if (g == m.graphs.end()) continue;
      std::string label = m.lookup(m.areaLabels, b);
      const std::string inst = m.instanceLabelForArea(b);
      if (!inst.empty()) label = fmt::format("{} ({}, {})", label, m.hierarchyOf(b)->DomainLabel(), inst);
      parts.push_back(fmt::format("backbone {}: {} devices, {} links", label, g->second->Devices.size(),
                                  g->second->Links.size()));
    }
    // Sorting the finished texts keeps the output stable whatever order the backbone IDs come in.
    std::sort(parts.begin(), parts.end());
    add(fmt::format("Backbone topology per instance: {}", join(parts, "; ")),
        "No entry/exit ABR pair shares a protocol instance with a backbone path between them — ABRs never pair across "
        "instances");
  } else {
    // Sums over the backbones that have a loaded graph; an ID without one adds nothing.
    size_t devices = 0, links = 0;
    for (const auto& b : m.backboneIDs) {
      auto g = m.graphs.find(b);
      if (g == m.graphs.end()) continue;
      devices += g->second->Devices.size();
      links += g->second->Links.size();
    }
    add(fmt::format("Backbone topology: {} devices, {} links — no path between entry and exit ABRs in backbone SPF",
                    devices, links),
        "Entry and exit ABRs both exist but are disconnected in the backbone area");
  }
  return steps;
}

}  // namespace lantix::paths
