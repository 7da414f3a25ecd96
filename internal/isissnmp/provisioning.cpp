/*
 * Chooses an address to poll for a level-1 area and settles which single recorder row covers that
 * area. Candidates flow from the store and the topology into one map keyed by address, then into
 * an ordered list; a walk of an address later confirms that it answers for the area.
 * Reconciliation works from a list of rows handed in by the caller: it first resolves the area ID,
 * matches rows against it, and then adopts, updates, creates or refuses. Failures travel back as
 * Result errors.
 */
#include "internal/isissnmp/provisioning.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "internal/isissnmp/collector.h"

namespace lantix::isissnmp {

namespace {

struct parsedIP {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> bytes{};
  std::string zone;
};

// Tries IPv4 on the whole text first and splits off a zone only for the IPv6 attempt, so
// fe80::1%eth0 gives family 6 with zone eth0, while an IPv4 address with a zone parses as neither
// and yields nullopt.
std::optional<parsedIP> parseIP(const std::string& text) {
  parsedIP p;
  if (inet_pton(AF_INET, text.c_str(), p.bytes.data()) == 1) {
    p.family = 4;
    return p;
  }
  std::string addr = text;
  if (auto pct = text.find('%'); pct != std::string::npos) addr = text.substr(0, pct), p.zone = text.substr(pct + 1);
  if (inet_pton(AF_INET6, addr.c_str(), p.bytes.data()) == 1) {
    p.family = 6;
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> sortedUniqueStrings(std::vector<std::string> in) {
  // std::unique removes only neighbouring equals, so sorting has to come before it: b, empty, a, b
  // becomes b, a, b, then a, b, b, then a, b.
  std::erase_if(in, [](const std::string& s) { return s.empty(); });
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

int compareBootstrapIP(const std::string& a, const std::string& b) {
  auto pa = parseIP(a), pb = parseIP(b);
  if (pa && pb) {
    if (pa->family != pb->family) return pa->family < pb->family ? -1 : 1;
    size_t n = pa->family == 4 ? 4 : 16;
    if (int c = std::memcmp(pa->bytes.data(), pb->bytes.data(), n); c != 0) return c < 0 ? -1 : 1;
    if (pa->zone != pb->zone) return pa->zone < pb->zone ? -1 : 1;
    return 0;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isBootstrapPollTargetIP(const std::string& text) {
  auto p = parseIP(text);
  if (!p) return false;
  const auto& b = p->bytes;
  if (p->family == 4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    // The mask keeps the top four bits, so first octets 224 to 239 all give 224 and are refused as
    // multicast.
    if (b[0] == 127 || (b[0] & 0xF0) == 224) return false;
    // A /15 covers two values of the second octet, 18 and 19, hence two prefixes on text that has
    // already parsed as IPv4.
    return !(text.starts_with("198.18.") || text.starts_with("198.19."));
  }
  if (b[0] == 0xFF) return false;
  // With fifteen leading zero bytes, only a last byte of 0 (unspecified) or 1 (loopback) is
  // refused; ::2 passes.
  bool zero = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero && (b[15] == 0 || b[15] == 1)) return false;
  return true;
}

bool jsonMapsEqual(const nlohmann::json& a, const nlohmann::json& b) {
  try {
    // nlohmann::json keeps object keys sorted, so a dump is canonical.
    return a.dump() == b.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on strings that are not valid UTF-8; such a pair counts as different.
    return false;
  }
}

Result<nlohmann::json> managedISISBootstrapChildConfig(const nlohmann::json& parent, const std::string& parent_id,
                                                       const std::string& area, const std::string& target) {
  nlohmann::json c;
  try {
    // The round trip yields a copy detached from the parent, and text that cannot be serialised
    // becomes a kInvalid result instead of an escaping exception.
    c = nlohmann::json::parse(parent.dump());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Code::kInvalid, e.what());
  }
  // Tested before the first assignment, because operator[] with a key throws on arrays and scalars
  // and would silently turn null into an object.
  if (!c.is_object()) return Fail(Code::kInvalid, "parent hierarchy config missing");
  c["discovery_mode"] = "isis-snmp";
  c["managed_by"] = "isis-bootstrap";
  c["managed_parent_id"] = parent_id;
  c.erase("isis_bootstrap");
  if (!c.contains("hierarchy") || !c["hierarchy"].is_object()) return Fail(Code::kInvalid, "parent hierarchy config missing");
  c["hierarchy"]["area"] = area;
  if (!c.contains("snmp") || !c["snmp"].is_object()) return Fail(Code::kInvalid, "parent SNMP config missing");
  c["snmp"]["target"] = target;
  // Other snmp members, such as the version, are inherited. An explicit false is also what the
  // strict-recorder test looks for.
  c["snmp"]["crawl_abrs"] = false;
  c["snmp"].erase("bootstrap_recorders");
  return c;
}

}  // namespace lantix::isissnmp

// ---- The recorder's side: candidates, probes and reconciliation.

namespace lantix::isissnmp {

namespace {

// The pointer refers into j and is valid only as long as j is. Null means either a missing key or
// a non-object, so lookups can be chained without throwing.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key, a non-string value and an empty string all read as empty text.
std::string textMember(const nlohmann::json& j, std::string_view key) {
  auto* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

}  // namespace

bool isOperatorStrictISISRecorder(const store::CollectorConfig* record, const std::string& area) {
  if (!record || store::IsLantixManagedCollector(record)) return false;
  // The reserved name prefix disqualifies a row unless bootstrap provenance is recorded on it.
  if (record->Name.starts_with(kManagedChildNamePrefix) && !store::HasISISBootstrapProvenance(*record)) return false;
  const nlohmann::json& c = *record->Config;
  if (!textMember(c, "managed_by").empty()) return false;
  if (textMember(c, "discovery_mode") != "isis-snmp") return false;
  auto* h = member(c, "hierarchy");
  if (!h || textMember(*h, "area") != area) return false;
  auto* snmp = member(c, "snmp");
  auto* crawl = snmp ? member(*snmp, "crawl_abrs") : nullptr;
  // Absent or non-boolean crawl_abrs fails too: the recorder must state false explicitly.
  return crawl && crawl->is_boolean() && !crawl->get<bool>();
}

std::vector<isisBootstrapTargetCandidate> ISISDiscoveryCollector::isisBootstrapTargetCandidates(
    const Context& ctx, const std::string& area_id, const topology::Topology* l1,
    const std::set<std::string>& l2_system_ids) {
  if (!l1 || area_id.empty()) return {};
  std::set<std::string> inTopo;
  for (const auto& d : l1->Devices) {
    if (!d.SystemID.empty()) inTopo.insert(d.SystemID);
  }
  std::map<std::string, isisBootstrapTargetCandidate> byIP;
  if (st_) {
    // A failed listing is not an error here; the result then rests on the topology rung alone.
    if (auto devices = st_->ListDevicesByArea(ctx, area_id)) {
      for (const auto& d : *devices) {
        if (d.IsCollector || d.SystemID.empty() || !inTopo.contains(d.SystemID) || l2_system_ids.contains(d.SystemID)) {
          continue;
        }
        auto addrs = st_->ListDeviceAddresses(ctx, d.ID);
        if (!addrs) continue;
        for (const auto& a : *addrs) {
          if (!a.ReachableConfirmedAt || !isBootstrapPollTargetIP(a.Address)) continue;
          byIP[a.Address] = {a.Address, d.SystemID, "l1-only:" + a.AddrType, d.ID, 1};
        }
      }
    }
  }
  for (const auto& d : l1->Devices) {
    if (d.SystemID.empty() || l2_system_ids.contains(d.SystemID)) continue;
    const auto& ip = d.ManagementIP;
    if (ip.empty() || ip.starts_with("198.18.") || ip.starts_with("198.19.")) continue;
    const auto& src = d.ManagementIPSource;
    if (src != "loopback" && src != "interface" && src != "router_id") continue;
    // try_emplace leaves an existing entry alone, so an address already confirmed in the store
    // keeps rung 1 and its device ID.
    byIP.try_emplace(ip, isisBootstrapTargetCandidate{ip, d.SystemID, "l1-only-probed:" + src, "", 2});
  }
  std::vector<isisBootstrapTargetCandidate> out;
  for (auto& [_, c] : byIP) out.push_back(std::move(c));
  // The map iterates in text order, so the list is sorted again: lower rung first, then numeric
  // address, then system ID.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Rung != b.Rung) return a.Rung < b.Rung;
    if (int c = compareBootstrapIP(a.IP, b.IP); c != 0) return c < 0;
    return a.SystemID < b.SystemID;
  });
  return out;
}

bool ISISDiscoveryCollector::bootstrapTargetMatches(const Context& ctx, const std::string& address,
                                                    const std::string& area) {
  auto w = walkRemoteL1LSDB(ctx, address);
  // The area key is compared only for a non-empty, untruncated database.
  if (w.outcome != 1 || !w.db || w.db->Size() == 0 || w.verdict.Truncated) return false;
  return l1AreaKeyFromLSDB(w.db.get()) == area;
}

// Takes existing by value, so edits here leave the caller's list as it was. Name, description,
// area, enabled flag and configuration must all agree for the write to be skipped.
Result<ISISDiscoveryCollector::ReconciledChild> ISISDiscoveryCollector::ensureManagedISISBootstrapChild(
    const Context& ctx, const store::CollectorConfig& parent, store::CollectorConfig existing, const std::string& name,
    const ISISBootstrapChildState& child) {
  auto want = managedISISBootstrapChildConfig(*parent.Config, parent.ID, child.Area, child.Target);
  if (!want) return Fail(want.error());
  std::string desc = fmt::format("Managed IS-IS L1 recorder for {}", child.Area);
  if (existing.Name == name && existing.Description == desc && existing.Enabled && existing.AreaID == child.AreaID &&
      jsonMapsEqual(*existing.Config, *want)) {
    return ReconciledChild{std::move(existing), "managed"};
  }
  existing.Name = name, existing.Description = desc, existing.Config = JSONValue(*want), existing.Enabled = true;
  existing.AreaID = child.AreaID;
  if (auto st = st_->UpdateCollectorConfig(ctx, existing); !st) {
    return FailWrap(st.error(), fmt::format("update managed child {}", name));
  }
  // Read back after the write so that the caller receives the row's stored ConfigVersion.
  auto fresh = st_->GetCollectorConfig(ctx, existing.ID);
  if (!fresh) return Fail(fresh.error());
  return ReconciledChild{std::move(*fresh), "managed"};
}

Result<ISISDiscoveryCollector::ReconciledChild> ISISDiscoveryCollector::reconcileISISBootstrapChild(
    const Context& ctx, const store::CollectorConfig& parent, ISISBootstrapChildState& child,
    const std::vector<store::CollectorConfig>& all) {
  if (!st_) return Fail(Code::kUnavailable, "no store");
  auto h = st_->EnsureHierarchy(
      ctx, store::HierarchySpec{.NetworkName = cfg_.Network, .ASN = cfg_.ASN, .DomainName = cfg_.Domain,
                                .DomainType = "global", .Protocol = cfg_.Protocol, .ProcessID = cfg_.ProcessID,
                                .AddressFamily = cfg_.AddressFamily, .AreaID = child.Area, .AreaType = "level-1"});
  if (!h) return Fail(h.error());
  // Must be set before the loop below, which matches rows by this ID; it stays set on child even
  // when a later step refuses.
  child.AreaID = h->AreaID;
  const std::string name = std::string(kManagedChildNamePrefix) + h->ProtocolInstanceID + ":" + child.Area;
  const store::CollectorConfig* named = nullptr;
  std::vector<const store::CollectorConfig*> cands;
  for (const auto& c : all) {
    // Looked up regardless of enabled state or area, so a disabled holder of the reserved name is
    // still found.
    if (c.Name == name) named = &c;
    if (c.Enabled && c.AreaID == child.AreaID && textMember(*c.Config, "discovery_mode") == "isis-snmp") {
      cands.push_back(&c);
    }
  }
  if (cands.size() > 1) {
    return Fail(Code::kConflict, fmt::format("area {} has {} enabled IS-IS SNMP recorders", child.Area, cands.size()));
  }
  if (cands.size() == 1) {
    const auto* c = cands.front();
    if (store::IsManagedISISBootstrapCollector(c)) {
      if (c->Name == name && textMember(*c->Config, "managed_parent_id") == parent.ID) {
        return ensureManagedISISBootstrapChild(ctx, parent, *c, name, child);
      }
      return Fail(Code::kConflict, fmt::format("area {} is owned by another managed bootstrap child", child.Area));
    }
    if (isOperatorStrictISISRecorder(c, child.Area)) {
      // Provenance is accepted as an operator's recorder only under the exact reserved name.
      if (store::HasISISBootstrapProvenance(*c) && c->Name != name) {
        return Fail(Code::kConflict,
                    fmt::format("area {} has an auto-created recorder with unexpected identity {}", child.Area, c->Name));
      }
      return ReconciledChild{*c, "operator"};
    }
    return Fail(Code::kConflict,
                fmt::format("area {} has an enabled non-strict or marker-bearing IS-IS recorder", child.Area));
  }
  // No enabled IS-IS recorder covers the area at this point, so a row found by name is disabled,
  // or differs in area ID or discovery mode.
  if (named) {
    if (store::HasISISBootstrapProvenance(*named)) {
      return Fail(Code::kConflict,
                  fmt::format("area {} has a disabled auto-created recorder; enable, repair, or delete {} before handoff",
                              child.Area, name));
    }
    if (store::IsManagedISISBootstrapCollector(named) &&
        textMember(*named->Config, "managed_parent_id") == parent.ID) {
      // The update sets Enabled to true, which is how a disabled child comes back.
      return ensureManagedISISBootstrapChild(ctx, parent, *named, name, child);
    }
    return Fail(Code::kConflict, fmt::format("reserved child name {} is occupied by a non-owned row", name));
  }
  auto cfg = managedISISBootstrapChildConfig(*parent.Config, parent.ID, child.Area, child.Target);
  if (!cfg) return Fail(cfg.error());
  store::CollectorConfig rec;
  rec.Name = name;
  rec.Description = fmt::format("Managed IS-IS L1 recorder for {}", child.Area);
  rec.Config = JSONValue(*cfg);
  rec.Enabled = true;
  rec.AreaID = child.AreaID;
  rec.Status = "pending";
  rec.ConfigVersion = 1;
  if (auto st = st_->CreateCollectorConfig(ctx, rec); !st) {
    return FailWrap(st.error(), fmt::format("create managed child {}", name));
  }
  return ReconciledChild{std::move(rec), "managed"};
}

}  // namespace lantix::isissnmp
