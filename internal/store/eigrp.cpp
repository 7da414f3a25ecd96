/*
 * Turns live EIGRP routes into canonical snapshots, checks and dates those snapshots, and uses
 * them to fill missing IDs in live routes. NewEigrpRouteSnapshot puts each route through
 * CanonicalEigrpHistoricalRoute, sorts the results and then hashes them, so equal content gives an
 * equal hash whatever order the walk delivered. Validate repeats the same hash over the stored
 * fields, which ties the JSON encoding of a historical route to the hash.
 * FillEigrpSnapshotResolution relies on the snapshot's prefixes and alternate addresses being in
 * canonical form already. The rest parses the walk interval and maps the types to and from JSON.
 */
#include "internal/store/eigrp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include "internal/base/ipaddr.h"
#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

// Text in double quotes with quotes and backslashes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The normalised text of an IPv4 or IPv6 address, or nullopt when it is not one.
std::optional<std::string> NormalizeAddress(std::string_view text) {
  auto addr = ParseIPAddr(text);
  // An address with a zone is refused as well, so callers that keep unrecognised text leave it
  // exactly as written.
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  return FormatIPAddr(*addr);
}

// Never fails: text that is not a plain address comes back unchanged, so such values can still be
// compared, sorted and matched by their literal spelling.
std::string NormalizeAddressOrKeep(const std::string& text) {
  auto n = NormalizeAddress(text);
  return n ? *n : text;
}

// "a.b.c.d/len" or "x::y/len" masked to its network.
Result<std::string> MaskPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(Code::kInvalid, "missing prefix length");
  std::string addr(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  auto parsed = ParseIPAddr(addr);
  if (!parsed || !parsed->Zone.empty()) return Fail(Code::kInvalid, "invalid address " + Quote(addr));
  int max_bits = parsed->Family == 4 ? 32 : 128;
  // The length is parsed as a signed number, so "-1" parses and has to be caught by the range
  // test.
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared to
  // refuse text such as "24x". A number too large for int is reported through ec. Leading zeros
  // are accepted and disappear in the output, where "/08" becomes "/8".
  if (bits_text.empty() || ec != std::errc() || ptr != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > max_bits) {
    return Fail(Code::kInvalid, "invalid prefix length " + Quote(bits_text));
  }
  int bytes = max_bits / 8;
  for (int i = 0; i < bytes; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    parsed->Bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
  return FormatIPAddr(*parsed) + "/" + std::to_string(bits);
}

// An absent value and an empty string both count as missing, so either one can be filled from a
// snapshot.
bool LacksText(const std::optional<std::string>& v) { return !v || v->empty(); }

auto RouteSortKey(const EigrpHistoricalRoute& r) {
  return std::tie(r.VRFName, r.AddressFamily, r.ASNumber, r.DestPrefix, r.NextHop, r.NextHopInterface);
}

// The bytes the content hash covers: the canonical JSON of the format version, the
// scope and the routes.
Result<std::string> CanonicalContent(const EigrpRouteSnapshot& s) {
  try {
    // Device ID, timestamps and the route count stay out of the hashed content. Two walks that
    // find the same routes in the same scope thus hash alike, even at different times.
    Json j = Json::object();
    j["format_version"] = s.FormatVersion;
    j["scope_area_ids"] = s.ScopeAreaIDs;
    j["routes"] = s.Routes;
    // The strict handler makes dump throw on text that is not valid UTF-8. The catch below turns
    // that into an ordinary failure, so bad bytes are neither replaced nor hashed.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("marshal canonical EIGRP snapshot: ") + e.what());
  }
}

// Serves both the building and the validation of a snapshot, so the two cannot drift apart in what
// they hash. The result depends on the order of Routes and ScopeAreaIDs as they stand; nothing is
// sorted here.
Result<std::array<uint8_t, 32>> ComputeContentHash(const EigrpRouteSnapshot& s) {
  auto content = CanonicalContent(s);
  if (!content) return Fail(content.error());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(content->data(), content->size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return Fail(Code::kInternal, "hash canonical EIGRP snapshot: digest failed");
  }
  return out;
}

}  // namespace

// ---- canonical routes ----

Status CanonicalEigrpHistoricalRoute(const EigrpRoute& route, EigrpHistoricalRoute& dest) {
  auto prefix = MaskPrefix(route.DestPrefix);
  if (!prefix) {
    return Fail(Code::kInvalid, "invalid EIGRP prefix " + Quote(route.DestPrefix) + ": " + prefix.error().message());
  }
  std::string evidence = route.RIBEvidence.empty() ? std::string(kRIBEvidenceUnavailable) : route.RIBEvidence;
  if (evidence != kRIBEvidenceComplete && evidence != kRIBEvidenceUnavailable && evidence != kRIBEvidenceNotApplicable) {
    return Fail(Code::kInvalid, "invalid EIGRP RIB evidence " + Quote(route.RIBEvidence));
  }
  // Built in a local and moved into dest at the very end, so a failed call leaves dest as it was.
  // The device ID, row ID, source, timestamps and hostnames of the live route are not carried
  // over, which keeps them from affecting the hash.
  EigrpHistoricalRoute out;
  out.ProtocolInstanceID = route.ProtocolInstanceID;
  out.AddressFamily = route.AddressFamily;
  out.ASNumber = route.ASNumber;
  out.VRFName = route.VRFName;
  out.DestPrefix = std::move(*prefix);
  out.NextHop = route.NextHop;
  out.NextHopInterface = route.NextHopInterface;
  out.NextHopDeviceID = route.NextHopDeviceID;
  out.FDistance = route.FDistance;
  out.ComputedDistance = route.ComputedDistance;
  out.ReportedDistance = route.ReportedDistance;
  out.Successors = route.Successors;
  out.Active = route.Active;
  out.StuckInActive = route.StuckInActive;
  out.RouteOrigin = route.RouteOrigin;
  out.RIBEvidence = std::move(evidence);
  out.Installed = route.Installed;
  // An absent list stays absent and an empty list stays present but empty, because the two mean
  // different things.
  if (route.AltNextHops) {
    std::vector<EigrpAltNextHop> hops;
    hops.reserve(route.AltNextHops->size());
    // Addresses are normalised before sorting so that different spellings of one address can meet
    // as duplicates.
    for (const EigrpAltNextHop& h : *route.AltNextHops) hops.push_back({NormalizeAddressOrKeep(h.IP), h.DeviceID});
    std::sort(hops.begin(), hops.end(),
              [](const EigrpAltNextHop& a, const EigrpAltNextHop& b) { return std::tie(a.IP, a.DeviceID) < std::tie(b.IP, b.DeviceID); });
    // unique drops only neighbouring equals, hence the sort first. Both fields must agree: the
    // same address with two different device IDs stays as two entries, and an entry without a
    // device ID sorts ahead of one that has it.
    hops.erase(std::unique(hops.begin(), hops.end()), hops.end());
    out.AltNextHops = std::move(hops);
  }
  dest = std::move(out);
  return Ok();
}

// The device ID comes from the caller because a historical route holds none. Canonical values are
// not undone: the prefix stays masked and RIB evidence that was empty in the source route comes
// back as "unavailable".
EigrpRoute EigrpHistoricalRoute::LiveRoute(const std::string& device_id) const {
  EigrpRoute r;
  r.DeviceID = device_id;
  r.ProtocolInstanceID = ProtocolInstanceID;
  r.AddressFamily = AddressFamily;
  r.ASNumber = ASNumber;
  r.VRFName = VRFName;
  r.DestPrefix = DestPrefix;
  r.NextHop = NextHop;
  r.NextHopInterface = NextHopInterface;
  r.NextHopDeviceID = NextHopDeviceID;
  r.FDistance = FDistance;
  r.ComputedDistance = ComputedDistance;
  r.ReportedDistance = ReportedDistance;
  r.Successors = Successors;
  r.Active = Active;
  r.StuckInActive = StuckInActive;
  r.RouteOrigin = RouteOrigin;
  r.RIBEvidence = RIBEvidence;
  r.Installed = Installed;
  r.AltNextHops = AltNextHops;  // a copy: the live route never shares the snapshot's list
  return r;
}

// ---- snapshots ----

Status EigrpRouteSnapshot::Validate() const {
  // The cheap checks run before the hash, and the first one that fails decides the error.
  if (FormatVersion != kEigrpSnapshotFormatVersion) {
    return Fail(Code::kInvalid, "unsupported EIGRP snapshot format " + std::to_string(FormatVersion));
  }
  if (RouteCount != static_cast<int64_t>(Routes.size())) {
    return Fail(Code::kInvalid, "EIGRP snapshot route count " + std::to_string(RouteCount) + " does not match payload " +
                                    std::to_string(Routes.size()));
  }
  if (ScopeAreaIDs.empty()) return Fail(Code::kInvalid, "EIGRP snapshot has empty scope");
  // The hash is taken over the routes and scope in their stored order, so code that loads a
  // snapshot must keep that order or this check fails.
  auto hash = ComputeContentHash(*this);
  if (!hash) return Fail(hash.error());
  if (*hash != ContentHash) return Fail(Code::kInvalid, "EIGRP snapshot content hash mismatch");
  return Ok();
}

std::string_view EigrpRouteSnapshot::TemporalEvidence(Time instant) const {
  // Both end points are tested before the ranges, so they count as sampled. With observation at
  // 10:00, confirmation at 12:00 and coverage until 13:00, 11:00 is bracketed, 12:30 and 13:00 are
  // carried forward, and 09:59 and 13:01 are unavailable. Until a later confirmation moves
  // LastConfirmedAt, it equals ObservedAt and no instant is bracketed.
  if (instant == ObservedAt || instant == LastConfirmedAt) return kTemporalSampled;
  if (instant > ObservedAt && instant < LastConfirmedAt) return kTemporalBracketed;
  if (instant > LastConfirmedAt && instant <= CoverageUntil) return kTemporalCarriedForward;
  return kTemporalUnavailable;
}

Result<EigrpRouteSnapshot> NewEigrpRouteSnapshot(const std::string& device_id, Time walk_started_at,
                                                 Time observed_at, const std::vector<std::string>& scope_area_ids,
                                                 const std::vector<EigrpRoute>& routes) {
  if (device_id.empty()) return Fail(Code::kInvalid, "EIGRP snapshot has empty device ID");
  // Equal times are accepted; only an observation earlier than the start is refused.
  if (observed_at < walk_started_at) return Fail(Code::kInvalid, "EIGRP snapshot observed before its walk started");
  // Works on a copy and makes the scope independent of input order and repeats: "b", "a", "b"
  // becomes "a", "b". Without this the same scope could give different hashes.
  std::vector<std::string> scope = scope_area_ids;
  std::sort(scope.begin(), scope.end());
  scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
  if (scope.empty()) return Fail(Code::kInvalid, "EIGRP snapshot has empty scope");

  EigrpRouteSnapshot s;
  s.DeviceID = device_id;
  s.WalkStartedAt = walk_started_at;
  s.ObservedAt = observed_at;
  s.LastConfirmedAt = observed_at;
  s.FormatVersion = kEigrpSnapshotFormatVersion;
  s.ScopeAreaIDs = std::move(scope);
  s.Routes.reserve(routes.size());
  for (const EigrpRoute& r : routes) {
    EigrpHistoricalRoute h;
    // One route that cannot be made canonical fails the whole snapshot; it is not skipped, so a
    // snapshot never holds a partial walk.
    if (auto st = CanonicalEigrpHistoricalRoute(r, h); !st) return Fail(st.error());
    s.Routes.push_back(std::move(h));
  }
  // Routes that agree on every sort field are ordered by their whole encoding, so the
  // order (and the hash) never depends on the order of the walk.
  std::vector<std::pair<std::string, size_t>> encoded;
  // Each encoding is paired with the index of its route, so it is produced once per route and not
  // again in each comparison.
  encoded.reserve(s.Routes.size());
  for (size_t i = 0; i < s.Routes.size(); ++i) {
    try {
      encoded.emplace_back(Json(s.Routes[i]).dump(-1, ' ', false, Json::error_handler_t::strict), i);
    } catch (const std::exception& e) {
      return Fail(Code::kInvalid, std::string("marshal canonical EIGRP snapshot: ") + e.what());
    }
  }
  // The comparison reads the routes through their indexes, so s.Routes must stay untouched until
  // the sort is over. Routes with the same key and the same encoding are identical, so their
  // relative order does not matter; they are all kept and counted.
  std::sort(encoded.begin(), encoded.end(), [&](const auto& a, const auto& b) {
    const auto& ra = s.Routes[a.second];
    const auto& rb = s.Routes[b.second];
    if (RouteSortKey(ra) != RouteSortKey(rb)) return RouteSortKey(ra) < RouteSortKey(rb);
    return a.first < b.first;
  });
  std::vector<EigrpHistoricalRoute> sorted;
  sorted.reserve(s.Routes.size());
  // Each index occurs once in the list, so each route is moved out exactly once.
  for (const auto& e : encoded) sorted.push_back(std::move(s.Routes[e.second]));
  s.Routes = std::move(sorted);
  s.RouteCount = static_cast<int64_t>(s.Routes.size());
  // Must come after the format version, the scope and the sorted routes are in place, since the
  // hash covers all three.
  auto hash = ComputeContentHash(s);
  if (!hash) return Fail(hash.error());
  s.ContentHash = *hash;
  return s;
}

void FillEigrpSnapshotResolution(std::vector<EigrpRoute>& routes, const EigrpRouteSnapshot& snapshot) {
  for (EigrpRoute& live : routes) {
    // False when the route has no alternate list at all, so an absent list is never created or
    // filled.
    bool lacks_alt_device = live.AltNextHops &&
                            std::any_of(live.AltNextHops->begin(), live.AltNextHops->end(),
                                        [](const EigrpAltNextHop& h) { return h.DeviceID.empty(); });
    if (!LacksText(live.ProtocolInstanceID) && !LacksText(live.NextHopDeviceID) && !lacks_alt_device) continue;
    auto prefix = MaskPrefix(live.DestPrefix);
    if (!prefix) continue;
    auto match = std::find_if(snapshot.Routes.begin(), snapshot.Routes.end(), [&](const EigrpHistoricalRoute& h) {
      return h.VRFName == live.VRFName && h.AddressFamily == live.AddressFamily && h.ASNumber == live.ASNumber &&
             h.DestPrefix == *prefix;
    });
    if (match == snapshot.Routes.end()) continue;
    if (LacksText(live.ProtocolInstanceID) && !LacksText(match->ProtocolInstanceID)) {
      live.ProtocolInstanceID = match->ProtocolInstanceID;
    }
    // Both next hops are normalised because the canonical form copies NextHop as it was given,
    // unlike the alternates.
    if (LacksText(live.NextHopDeviceID) && !LacksText(match->NextHopDeviceID) &&
        NormalizeAddressOrKeep(live.NextHop) == NormalizeAddressOrKeep(match->NextHop)) {
      live.NextHopDeviceID = match->NextHopDeviceID;
    }
    if (lacks_alt_device && match->AltNextHops) {
      for (EigrpAltNextHop& hop : *live.AltNextHops) {
        if (!hop.DeviceID.empty()) continue;
        std::string ip = NormalizeAddressOrKeep(hop.IP);
        for (const EigrpAltNextHop& known : *match->AltNextHops) {
          // The stored address is normalised already, so only the live one needed converting.
          // Testing for a device ID inside the loop matters: the list may hold the same address
          // first without a device and then with one, and the scan must go on to the second.
          if (known.IP == ip && !known.DeviceID.empty()) {
            hop.DeviceID = known.DeviceID;
            break;
          }
        }
      }
    }
  }
}

// ---- route-walk interval ----

std::optional<std::chrono::seconds> ParseEigrpRouteWalkInterval(const nlohmann::json* value) {
  constexpr int64_t kMin = 300;
  constexpr int64_t kMax = 2678400;
  // A result of 0 is an accepted value, while nullopt means the value is refused, so callers must
  // tell the two apart.
  if (value == nullptr || value->is_null()) return std::chrono::seconds(0);
  int64_t secs = 0;
  // Tested first because is_number_integer is also true for unsigned values. The upper limit is
  // checked before the cast, since a value above the int64_t range, such as 18446744073709551615,
  // would otherwise turn into -1.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return std::nullopt;
    secs = static_cast<int64_t>(u);
  } else if (value->is_number_integer()) {
    // Negative numbers arrive here and fail the minimum test at the end.
    secs = value->get<int64_t>();
  } else if (value->is_number_float()) {
    double d = value->get<double>();
    // Refuses infinities, NaN and fractions; a float with a whole value, such as 600.0, goes on
    // and is treated like 600.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d == 0) return std::chrono::seconds(0);
    // The range is checked before the cast because converting a double that does not fit into
    // int64_t is undefined behaviour.
    if (d < kMin || d > kMax) return std::nullopt;
    secs = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  // Zero has to leave here, as it would fail the minimum below. Of the others, 360 passes, while
  // 330 is in range but refused because 330 % 60 is 30.
  if (secs == 0) return std::chrono::seconds(0);
  if (secs < kMin || secs > kMax || secs % 60 != 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

// ---- JSON ----

void to_json(Json& j, const EigrpAltNextHop& v) {
  j = Json::object();
  j["ip"] = v.IP;
  PutOmitEmpty(j, "device_id", v.DeviceID);
}

void from_json(const Json& j, EigrpAltNextHop& v) {
  Get(j, "ip", v.IP);
  Get(j, "device_id", v.DeviceID);
}

void to_json(Json& j, const EigrpRoute& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "protocol_instance_id", v.ProtocolInstanceID);
  j["address_family"] = v.AddressFamily;
  j["as_number"] = v.ASNumber;
  j["vrf_name"] = v.VRFName;
  j["dest_prefix"] = v.DestPrefix;
  j["next_hop"] = v.NextHop;
  PutOmitEmpty(j, "next_hop_interface", v.NextHopInterface);
  PutOmitEmpty(j, "next_hop_device_id", v.NextHopDeviceID);
  PutOmitEmpty(j, "fdistance", v.FDistance);
  PutOmitEmpty(j, "computed_distance", v.ComputedDistance);
  PutOmitEmpty(j, "reported_distance", v.ReportedDistance);
  PutOmitEmpty(j, "route_origin", v.RouteOrigin);
  PutOmitEmpty(j, "successors", v.Successors);
  PutOmitEmpty(j, "alt_next_hops", v.AltNextHops);
  PutOmitEmpty(j, "installed", v.Installed);
  PutOmitEmpty(j, "rib_evidence", v.RIBEvidence);
  j["active"] = v.Active;
  j["stuck_in_active"] = v.StuckInActive;
  j["source"] = v.Source;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  PutOmitEmpty(j, "next_hop_hostname", v.NextHopHostname);
}

// Reads the same keys that the writer above names, so a new field needs a line in both functions.
void from_json(const Json& j, EigrpRoute& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "protocol_instance_id", v.ProtocolInstanceID);
  Get(j, "address_family", v.AddressFamily);
  Get(j, "as_number", v.ASNumber);
  Get(j, "vrf_name", v.VRFName);
  Get(j, "dest_prefix", v.DestPrefix);
  Get(j, "next_hop", v.NextHop);
  Get(j, "next_hop_interface", v.NextHopInterface);
  Get(j, "next_hop_device_id", v.NextHopDeviceID);
  Get(j, "fdistance", v.FDistance);
  Get(j, "computed_distance", v.ComputedDistance);
  Get(j, "reported_distance", v.ReportedDistance);
  Get(j, "route_origin", v.RouteOrigin);
  Get(j, "successors", v.Successors);
  Get(j, "alt_next_hops", v.AltNextHops);
  Get(j, "installed", v.Installed);
  Get(j, "rib_evidence", v.RIBEvidence);
  Get(j, "active", v.Active);
  Get(j, "stuck_in_active", v.StuckInActive);
  Get(j, "source", v.Source);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
  Get(j, "device_hostname", v.DeviceHostname);
  Get(j, "next_hop_hostname", v.NextHopHostname);
}

// This encoding is also what the content hash covers and what breaks ties in the route sort.
// Renaming, adding or reordering keys changes the hash of unchanged routes, and snapshots hashed
// before such a change would then fail Validate.
void to_json(Json& j, const EigrpHistoricalRoute& v) {
  j = Json::object();
  PutOmitEmpty(j, "protocol_instance_id", v.ProtocolInstanceID);
  j["address_family"] = v.AddressFamily;
  j["as_number"] = v.ASNumber;
  j["vrf_name"] = v.VRFName;
  j["dest_prefix"] = v.DestPrefix;
  PutOmitEmpty(j, "next_hop", v.NextHop);
  PutOmitEmpty(j, "next_hop_interface", v.NextHopInterface);
  PutOmitEmpty(j, "next_hop_device_id", v.NextHopDeviceID);
  PutOmitEmpty(j, "fdistance", v.FDistance);
  PutOmitEmpty(j, "computed_distance", v.ComputedDistance);
  PutOmitEmpty(j, "reported_distance", v.ReportedDistance);
  PutOmitEmpty(j, "successors", v.Successors);
  j["active"] = v.Active;
  j["stuck_in_active"] = v.StuckInActive;
  PutOmitEmpty(j, "route_origin", v.RouteOrigin);
  j["rib_evidence"] = v.RIBEvidence;
  PutOmitEmpty(j, "installed", v.Installed);
  PutOmitEmpty(j, "alt_next_hops", v.AltNextHops);
}

// A field written above but not read here would be lost on loading, and the recomputed hash would
// no longer match the stored one.
void from_json(const Json& j, EigrpHistoricalRoute& v) {
  Get(j, "protocol_instance_id", v.ProtocolInstanceID);
  Get(j, "address_family", v.AddressFamily);
  Get(j, "as_number", v.ASNumber);
  Get(j, "vrf_name", v.VRFName);
  Get(j, "dest_prefix", v.DestPrefix);
  Get(j, "next_hop", v.NextHop);
  Get(j, "next_hop_interface", v.NextHopInterface);
  Get(j, "next_hop_device_id", v.NextHopDeviceID);
  Get(j, "fdistance", v.FDistance);
  Get(j, "computed_distance", v.ComputedDistance);
  Get(j, "reported_distance", v.ReportedDistance);
  Get(j, "successors", v.Successors);
  Get(j, "active", v.Active);
  Get(j, "stuck_in_active", v.StuckInActive);
  Get(j, "route_origin", v.RouteOrigin);
  Get(j, "rib_evidence", v.RIBEvidence);
  Get(j, "installed", v.Installed);
  Get(j, "alt_next_hops", v.AltNextHops);
}

void to_json(Json& j, const EigrpRouteSnapshot& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["walk_started_at"] = v.WalkStartedAt;
  j["observed_at"] = v.ObservedAt;
  j["last_confirmed_at"] = v.LastConfirmedAt;
  j["coverage_until"] = v.CoverageUntil;
  j["format_version"] = v.FormatVersion;
  j["route_count"] = v.RouteCount;
  j["scope_area_ids"] = v.ScopeAreaIDs;
  j["routes"] = v.Routes;
}

// ContentHash is not touched here, so whoever loads a snapshot from JSON must set it separately
// before calling Validate.
void from_json(const Json& j, EigrpRouteSnapshot& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "walk_started_at", v.WalkStartedAt);
  Get(j, "observed_at", v.ObservedAt);
  Get(j, "last_confirmed_at", v.LastConfirmedAt);
  Get(j, "coverage_until", v.CoverageUntil);
  Get(j, "format_version", v.FormatVersion);
  Get(j, "route_count", v.RouteCount);
  Get(j, "scope_area_ids", v.ScopeAreaIDs);
  Get(j, "routes", v.Routes);
}

// Optional fields are written whenever they hold a value, so a hold time of 0 appears in the
// output and only an absent one drops its key. Plain strings with a condition are dropped when
// empty.
void to_json(Json& j, const EigrpNeighbor& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  if (v.ProtocolInstanceID) j["protocol_instance_id"] = *v.ProtocolInstanceID;
  j["peer_addr"] = v.PeerAddr;
  j["address_family"] = v.AddressFamily;
  j["as_number"] = v.ASNumber;
  j["vrf_name"] = v.VRFName;
  if (v.LocalIfIndex) j["local_ifindex"] = *v.LocalIfIndex;
  if (v.RemoteDeviceID) j["remote_device_id"] = *v.RemoteDeviceID;
  if (v.HoldTime) j["hold_time"] = *v.HoldTime;
  if (v.SRTTMs) j["srtt_ms"] = *v.SRTTMs;
  if (v.RTOMs) j["rto_ms"] = *v.RTOMs;
  if (!v.Uptime.empty()) j["uptime"] = v.Uptime;
  if (!v.Source.empty()) j["source"] = v.Source;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  if (!v.LocalIfName.empty()) j["local_if_name"] = v.LocalIfName;
  if (!v.DeviceHostname.empty()) j["device_hostname"] = v.DeviceHostname;
  if (!v.RemoteHostname.empty()) j["remote_hostname"] = v.RemoteHostname;
  if (!v.DeviceRouterID.empty()) j["device_router_id"] = v.DeviceRouterID;
  if (!v.RemoteRouterID.empty()) j["remote_router_id"] = v.RemoteRouterID;
}

// A peer count of 0 is written as 0, so a reader can tell it from a count that was not collected,
// whose key is missing.
void to_json(Json& j, const EigrpInterface& v) {
  j = Json::object();
  j["if_index"] = v.IfIndex;
  j["name"] = v.Name;
  if (v.HelloInterval) j["hello_interval"] = *v.HelloInterval;
  if (v.PeerCount) j["peer_count"] = *v.PeerCount;
  if (v.MeanSRTT) j["mean_srtt"] = *v.MeanSRTT;
}

}  // namespace lantix::store
