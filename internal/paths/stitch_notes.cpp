/*
 * Adds explanation steps to a path and picks the IPv6 address that stitching aims at. The append
 * functions do nothing on a null path and otherwise share one helper that numbers each step from
 * its position, so the order of calls is the order shown. The router-exported note takes its
 * wording from the label lookup and checks that it is not already present; the other notes are
 * appended again on each qualifying call.
 */
#include "internal/paths/stitch_notes.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

namespace lantix::paths {

namespace {

// The number is the current count plus one: with three steps present, the new one is 4. Inserting
// or removing steps elsewhere would leave later numbers stale. The pointer is dereferenced
// unchecked, so callers test it first.
void appendStep(PathInfo* path, std::string description, std::string detail) {
  RouteStep s;
  s.Step = static_cast<int>(path->Explanation.size()) + 1;
  s.Description = std::move(description);
  s.Detail = std::move(detail);
  path->Explanation.push_back(std::move(s));
}

}  // namespace

// Segments, when the path has some, decide the scope alone: if none of them is router-exported the
// result is empty, with no fallback to the graphs. A null path or one without segments considers
// the areas of both graph maps.
std::vector<std::string> routerExportedAreaLabels(const PerAreaData* m, const PathInfo* path) {
  std::vector<std::string> out;
  if (m == nullptr) return out;
  // Deduplicates by area ID, not by label, so two areas sharing a label yield that label twice.
  std::set<std::string> areas;
  if (path != nullptr && !path->AreaSegments.empty()) {
    for (const auto& s : path->AreaSegments)
      if (m->routerExported(s.AreaID)) areas.insert(s.AreaID);
  } else {
    for (const auto& [a, g] : m->graphs)
      if (m->routerExported(a)) areas.insert(a);
    for (const auto& [a, g] : m->eigrpGraphs)
      if (m->routerExported(a)) areas.insert(a);
  }
  for (const auto& a : areas) {
    const std::string label = m->lookup(m->areaLabels, a);
    out.push_back(label.empty() ? a : label);
  }
  // The set ordered the IDs, not the labels: areas 1 "zeta" and 2 "core" come out as "core",
  // "zeta".
  std::sort(out.begin(), out.end());
  return out;
}

void appendRouterExportedScopeNote(PathInfo* path, const PerAreaData* m) {
  if (path == nullptr) return;
  // Makes repeated calls harmless by matching text in the step title used below; rewording that
  // title without this phrase would let duplicates in.
  for (const auto& s : path->Explanation)
    if (s.Description.find("router-exported") != std::string::npos) return;
  const auto labels = routerExportedAreaLabels(m, path);
  if (labels.empty()) return;
  std::string subject;
  if (labels.size() == 1) {
    subject = "area " + labels.front() + " is";
  } else {
    subject = "areas ";
    // Labels "a" and "b" give "areas a, b are".
    for (size_t i = 0; i < labels.size(); ++i) subject += (i ? ", " : "") + labels[i];
    subject += " are";
  }
  appendStep(path, "Scope reached over router-exported topology",
             subject +
                 " learned over BGP-LS: the exporter re-expressed its own database (evidence: router_exported) — "
                 "Lantix did not read the database itself, and interface and DR identities are reconstructions");
}

void appendEigrpStitchRefusal(PathInfo* path, const std::optional<EigrpHistory>& history) {
  if (path == nullptr || !history || history->Reason != "history_unavailable") return;
  // The path keeps its own JSON rendering of the history, independent of the caller's object.
  path->EigrpHistoryJSON = std::make_shared<const nlohmann::ordered_json>(*history);
  appendStep(path, "Historical EIGRP source-border evidence unavailable",
             fmt::format("EIGRP route history does not cover device {} at the selected time; source-border selection "
                         "was refused rather than choosing another candidate.",
                         history->UnavailableDeviceID));
}

void appendIPv6StitchNote(PathInfo* path, const std::string& device_name, const std::string& target) {
  if (path == nullptr) return;
  // The device name is used only when there is no target to name.
  if (!target.empty()) {
    appendStep(path, "No IPv6 BGP evidence between these ASes",
               fmt::format("No IPv6 RIB route or established IPv6 eBGP session reaches {} — an IPv4 chain between the "
                           "same ASes does not imply IPv6 reachability.",
                           target));
  } else {
    appendStep(path, "No IPv6 path attempted",
               fmt::format("{} has no known IPv6 address to match BGP evidence against.", device_name));
  }
}

void appendTimeTravelNoSessionNote(PathInfo* path) {
  if (path == nullptr) return;
  appendStep(path, "Time travel: no recorded eBGP sessions",
             "no eBGP session is recorded up in history at the selected time — sessions were down, in a BMP "
             "monitoring gap, or BGP history does not cover this period; the chain cannot be stitched from historical "
             "evidence");
}

// Tests only the first two letters, ignoring case, so "lo0" and "Loopback0" both match. The casts
// matter because tolower is undefined for negative char values.
bool loopbackIfName(const std::string& name) {
  return name.size() >= 2 && std::tolower(static_cast<unsigned char>(name[0])) == 'l' &&
         std::tolower(static_cast<unsigned char>(name[1])) == 'o';
}

std::string ipv6StitchTarget(const Context& ctx, store::Store& st, const std::string& device,
                             const std::string& address) {
  if (address.find(':') != std::string::npos) return address;
  auto ifaces = st.ListInterfacesByDevice(ctx, device);
  // A store failure gives the same empty string as a device without IPv6 addresses, so callers
  // cannot tell the two apart.
  if (!ifaces) return "";
  std::string first;
  for (const auto& i : *ifaces) {
    std::string v6 = i.IPv6Address;
    if (v6.empty() && i.IPAddress.find(':') != std::string::npos) v6 = i.IPAddress;
    if (v6.empty()) continue;
    // A stub loopback wins wherever it is listed; otherwise the first IPv6 address found is kept.
    // With Gi0/1 listed before a stub Lo0, both having IPv6, Lo0's address is returned.
    if (i.LinkType == "stub" && loopbackIfName(i.IfName)) return v6;
    if (first.empty()) first = v6;
  }
  return first;
}

}  // namespace lantix::paths
