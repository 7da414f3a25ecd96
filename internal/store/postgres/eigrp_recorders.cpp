// The enabled EIGRP recorders: collector configurations whose document declares
// "eigrp-snmp" discovery, read into the records the SNMP poller and the API use.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/eigrp.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// A missing key and a non-string value both come back as "", so callers need only test for
// emptiness.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Integers and floating-point values (truncated); anything else gives 0.
uint64_t Number(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // This test is also true for unsigned values, so the unsigned branch has to come first: read as
  // signed, a value above the int64 maximum could turn negative and give 0.
  if (it->is_number_integer()) {
    int64_t i = it->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  if (it->is_number_float()) {
    // Out of range (negative, 2^64 and above) or not finite reads as 0: the
    // conversion is only defined inside the range.
    double d = std::trunc(it->get<double>());
    // Truncation has already happened, so 100.9 gives 100, and -0.5 becomes -0.0, which passes the
    // sign test and gives 0.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(d);
  }
  return 0;
}

}  // namespace

// The seed targets of a recorder: `targets` (strings, first occurrence wins), then
// `target` when not already named.
std::vector<std::string> eigrpSeedList(const nlohmann::json& snmp) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  if (auto it = snmp.find("targets"); it != snmp.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) continue;
      std::string s = e.get<std::string>();
      // The set only detects repeats; the vector keeps the configured order. Targets "b", "a", "b"
      // with target "a" give "b", "a".
      if (s.empty() || !taken.insert(s).second) continue;
      out.push_back(std::move(s));
    }
  }
  std::string one = Text(snmp, "target");
  if (!one.empty() && taken.insert(one).second) out.push_back(std::move(one));
  return out;
}

// Failures of the query, a row scan or JSON parsing fail the whole list, while a document that
// parses but lacks what a recorder needs drops only its own row.
Result<std::vector<store::EigrpRecorder>> Store::ListEigrpRecorders(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT id::text, name, config::text FROM collector_config "
                    "WHERE enabled AND config->>'discovery_mode' = 'eigrp-snmp' ORDER BY name");
  if (!rows) return FailWrap(rows.error(), "list eigrp recorders");
  std::vector<store::EigrpRecorder> out;
  for (Row row : *rows) {
    store::EigrpRecorder r;
    std::string text;
    if (auto st = row.Scan(r.ConfigID, r.Name, text); !st) return FailWrap(st.error(), "scan eigrp recorder");
    nlohmann::json doc;
    try {
      doc = ParseBoundedOrThrow(text);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal eigrp recorder config: {}", e.what()));
    }
    // Has to run before the lookups below: h and snmp are iterators into doc, and changing doc
    // after them could leave them dangling.
    decryptCollectorJSONB(doc);
    if (!doc.is_object()) continue;
    auto h = doc.find("hierarchy");
    auto snmp = doc.find("snmp");
    if (h == doc.end() || !h->is_object() || snmp == doc.end() || !snmp->is_object()) continue;
    // An empty seed list does not drop the recorder.
    r.SeedTargets = eigrpSeedList(*snmp);
    r.Hierarchy.NetworkName = Text(*h, "network");
    {
      auto a = h->find("asn");
      // An AS number beyond 32 bits reads as 0, not as its low 32 bits.
      uint64_t asn = (a != h->end() && a->is_number()) ? Number(*h, "asn") : 0;
      // 4294967295 is still kept; 4294967296 is the first value to become 0.
      r.Hierarchy.ASN = asn > UINT32_MAX ? 0 : static_cast<uint32_t>(asn);
    }
    r.Hierarchy.DomainName = Text(*h, "routing_domain");
    r.Hierarchy.DomainType = Text(*h, "domain_type");
    if (r.Hierarchy.DomainType.empty()) r.Hierarchy.DomainType = "global";
    r.Hierarchy.Protocol = "eigrp";
    r.Hierarchy.ProcessID = Text(*h, "process_id");
    r.Hierarchy.AddressFamily = Text(*h, "address_family");
    r.Hierarchy.AreaID = Text(*h, "area");
    r.Hierarchy.AreaType = "normal";
    // The network name is the one hierarchy text a recorder cannot do without; the others may stay
    // empty or have a default.
    if (r.Hierarchy.NetworkName.empty()) continue;
    // This section is optional: without it the recorder is still listed, with ASFilter and
    // RouteWalkInterval as the struct initialises them.
    if (auto e = doc.find("eigrp"); e != doc.end() && e->is_object()) {
      r.ASFilter = Number(*e, "as_number");
      const nlohmann::json* raw = nullptr;
      // A null pointer means the key is absent, which the parser can tell apart from a key holding
      // JSON null. The pointer refers into doc, so it is valid only within this iteration.
      if (auto it = e->find("route_walk_interval_seconds"); it != e->end()) raw = &*it;
      auto interval = store::ParseEigrpRouteWalkInterval(raw);
      // The accepted range is logged in seconds: 300 is 5 minutes and 2678400 is 31 days.
      if (!interval) {
        log_.Warn("eigrp recorder declares an unusable route-walk interval; not recording",
                  {logging::String("recorder", r.Name),
                   logging::String("route_walk_interval_seconds", raw ? raw->dump() : ""),
                   logging::String("minimum", "300s"), logging::String("maximum", "2678400s")});
        continue;
      }
      r.RouteWalkInterval = *interval;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lantix::store::postgres
