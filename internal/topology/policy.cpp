/*
 * Works out which observed devices own the addresses and SRv6 SIDs named in a stored policy, and
 * encodes the answer as JSON. AssociatePolicySIDs decodes the policy, lets CollectCandidates
 * flatten the SIDs of the evidence nodes into a shared AssocState, and then calls Associate for
 * the headends, the endpoint and the SRv6 segments. The candidates must be complete before the
 * first Associate call, which only reads them. Undecodable input fails the whole call, whereas a
 * text that cannot be tied to one device gets a status and a reason.
 */
#include "internal/topology/policy.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/base/ipaddr.h"
#include "internal/topology/raw_json.h"

namespace lantix::topology {

using bus::Json;

namespace {

// Compared with a segment's "type". A segment without one keeps 0 and is therefore reported as
// unsupported.
constexpr int64_t kSegmentTypeSRv6 = 2;
constexpr uint8_t kLocatorFlagDown = 0x80;            // D: leaked down a level
// Either of the two bits is enough to exclude a locator.
constexpr uint8_t kPrefixAttrExternalOrReadv = 0xC0;  // X and R

constexpr std::string_view kReasonSourceUnavailable = "Policy source is not currently available";
constexpr std::string_view kReasonWithheld = "Policy attributes withheld";
constexpr std::string_view kReasonNoRoutingDomain = "Exporter routing domain is not configured";
constexpr std::string_view kReasonNoAddress = "No supported IP address encoded";
constexpr std::string_view kReasonMultipleOwners = "Multiple observed owners; no owner selected";
constexpr std::string_view kReasonNoAdvertisement =
    "No exact host-route, router-ID or SID advertisement in the exporter domain";
constexpr std::string_view kReasonUnverified =
    "Matching area's source health is unverified or older than five minutes";
constexpr std::string_view kReasonInvalidSRv6 = "Invalid SRv6 advertisements prevent a reliable association";
constexpr std::string_view kReasonNotSRv6Segment = "Only encoded SRv6 SID segments are associated";

// ---- the policy document ----

struct Segment {
  int64_t Type = 0;
  std::string EncodedSID;
};

struct Policy {
  std::string HeadendIPv4;
  std::string HeadendIPv6;
  std::string Endpoint;
  std::vector<std::vector<Segment>> SegmentLists;
};

// Lenient about missing keys and nulls, strict about the types of the keys read.
void ReadText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be text", key));
  out = it->get<std::string>();
}

// The pointer leads into obj, so the document must outlive it. A missing or null list gives
// nullptr, which callers treat as empty.
const Json* FindList(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::invalid_argument(fmt::format("\"{}\" must be a list", key));
  return &*it;
}

// Looking up a key in a JSON value that is no object finds nothing, so without this check a policy
// of the wrong type would pass as an empty one.
void RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(fmt::format("{} must be an object", what));
}

// Parse errors and the readers' exceptions end here and become a kInvalid result, so callers need
// no try block.
Result<Policy> DecodePolicy(std::string_view text) {
  try {
    Json doc = Json::parse(text.begin(), text.end());
    Policy p;
    if (doc.is_null()) return p;
    RequireObject(doc, "policy");
    ReadText(doc, "headend_ipv4", p.HeadendIPv4);
    ReadText(doc, "headend_ipv6", p.HeadendIPv6);
    ReadText(doc, "endpoint", p.Endpoint);
    if (const Json* lists = FindList(doc, "segment_lists")) {
      for (const Json& list : *lists) {
        // Added before the null checks, so a null list still takes its place and the output lists
        // line up with the policy's. Null segments below are kept in the same way.
        auto& segments = p.SegmentLists.emplace_back();
        if (list.is_null()) continue;
        RequireObject(list, "segment list");
        const Json* items = FindList(list, "segments");
        if (items == nullptr) continue;
        for (const Json& item : *items) {
          auto& seg = segments.emplace_back();
          if (item.is_null()) continue;
          RequireObject(item, "segment");
          if (auto it = item.find("type"); it != item.end() && !it->is_null()) {
            // Unsigned values count as integers too, and one above the int64_t maximum, such as
            // 9223372036854775808, would change its value in the conversion below. A float such as
            // 2.0 is refused.
            bool fits = it->is_number_integer() &&
                        (!it->is_number_unsigned() ||
                         it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            if (!fits) throw std::invalid_argument("\"type\" must be an integer");
            seg.Type = it->get<int64_t>();
          }
          ReadText(item, "encoded_sid", seg.EncodedSID);
        }
      }
    }
    return p;
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, e.what());
  }
}

// ---- candidates ----

struct Candidate {
  size_t Node = 0;  // index into the evidence's nodes
  std::string SID;
  uint16_t Behavior = 0;
};

// Refers to the caller's stored policy and evidence without copying them, so it must not outlive
// the AssociatePolicySIDs call.
struct AssocState {
  const StoredPolicy& Stored;
  const PolicyAssociationEvidence& Evidence;
  std::vector<Candidate> Candidates;
  // Set by a single affected node, and then keeps every text from being reported as matched,
  // whoever owns it.
  bool InvalidAdvertisements = false;
};

Status CollectCandidates(AssocState& ctx) {
  const auto& nodes = ctx.Evidence.Nodes;
  for (size_t n = 0; n < nodes.size(); ++n) {
    // Such a node offers no SIDs but can still be an owner through its router ID or addresses.
    if (IsEmptyOrNullJSON(nodes[n].Data)) continue;
    auto decoded = bus::DecodeJSON<bus::SRv6DeviceEvent>(nodes[n].Data);
    if (!decoded) return FailWrap(decoded.error(), "decode stored SRv6 observation");
    const bus::SRv6DeviceEvent& ev = *decoded;
    if (ev.InvalidAdvertisements != 0) ctx.InvalidAdvertisements = true;

    // The views point into the decoded event, which lives until the end of this loop pass.
    std::set<std::string_view> locator_sids;  // every locator's End SID texts, skipped ones included
    if (ev.Locators) {
      for (const auto& loc : *ev.Locators) {
        if (loc.EndSIDs) {
          for (const auto& sid : *loc.EndSIDs) locator_sids.insert(sid.SID);
        }
        bool leaked = (loc.Flags & kLocatorFlagDown) != 0;
        bool external = loc.PrefixFlags && (*loc.PrefixFlags & kPrefixAttrExternalOrReadv) != 0;
        if (leaked || external || !loc.EndSIDs) continue;
        for (const auto& sid : *loc.EndSIDs) ctx.Candidates.push_back({n, sid.SID, sid.Behavior});
      }
    }
    // The flat list may repeat SIDs found under a locator. Skipping those avoids duplicates and
    // stops the SIDs of a leaked or external locator from coming back in this way.
    for (const auto& sid : ev.EndSIDs) {
      if (!locator_sids.contains(sid.SID)) ctx.Candidates.push_back({n, sid.SID, sid.Behavior});
    }
    if (ev.Adjacencies) {
      for (const auto& adj : *ev.Adjacencies) ctx.Candidates.push_back({n, adj.SID, adj.Behavior});
    }
  }
  return Ok();
}

// ---- one associated text ----

PolicyAssociation Associate(const AssocState& ctx, const std::string& text, bool by_address) {
  PolicyAssociation a;
  a.Address = text;
  a.Status = kAssociationUnknown;

  // These checks run before any lookup and the first that applies decides: with a stale source,
  // even text that is no address is reported as stale.
  if (ctx.Stored.Stale || !ctx.Evidence.SourceReady) {
    a.Status = kAssociationStale;
    a.Reason = kReasonSourceUnavailable;
    return a;
  }
  if (ctx.Stored.Withheld) {
    a.Reason = kReasonWithheld;
    return a;
  }
  if (ctx.Evidence.RoutingDomainID.empty()) {
    a.Reason = kReasonNoRoutingDomain;
    return a;
  }
  auto addr = ParseIPAddr(text);
  if (!addr) {
    a.Status = kAssociationUnsupported;
    a.Reason = kReasonNoAddress;
    return a;
  }

  const auto& nodes = ctx.Evidence.Nodes;
  // Grows in step with a.Owners, so the Verified flags can be looked up afterwards.
  std::vector<size_t> owner_nodes;  // parallel to a.Owners
  std::set<std::string> seen;
  auto add_owner = [&](size_t n, uint16_t behavior) {
    const auto& node = nodes[n];
    // A router ID that is also among the node's addresses counts once. The same device in another
    // area or with another behavior is a separate owner.
    if (!seen.insert(fmt::format("{}/{}/{}", node.AreaID, node.DeviceID, behavior)).second) return;
    a.Owners.push_back({node.DeviceID, node.Hostname, node.AreaID, node.ProtocolInstanceID, behavior, node.ObservedAt});
    owner_nodes.push_back(n);
  };
  // Compares parsed addresses, so 2001:db8:0::1 equals 2001:db8::1. A candidate that does not
  // parse matches nothing.
  auto equals = [&](std::string_view candidate) {
    auto other = ParseIPAddr(candidate);
    return other && *other == *addr;
  };

  // Headends and the endpoint may match a router ID or host address. Segments skip this step and
  // match advertised SIDs only.
  if (by_address) {
    for (size_t n = 0; n < nodes.size(); ++n) {
      if (equals(nodes[n].RouterID)) add_owner(n, 0);
      for (const auto& host : nodes[n].Addresses) {
        if (equals(host)) add_owner(n, 0);
      }
    }
  }
  for (const auto& c : ctx.Candidates) {
    if (equals(c.SID)) add_owner(c.Node, c.Behavior);
  }

  // Ambiguity is judged by distinct devices, not owners: one device seen in two areas has two
  // owners but is still a single match.
  std::set<std::string_view> devices;
  for (const auto& o : a.Owners) devices.insert(o.DeviceID);
  if (devices.size() >= 2) {
    a.Status = kAssociationAmbiguous;
    a.Reason = kReasonMultipleOwners;
  } else if (devices.empty()) {
    a.Reason = kReasonNoAdvertisement;
  } else {
    bool verified = true;
    // One unverified node among the owners is enough to make the association stale.
    for (size_t n : owner_nodes) verified = verified && nodes[n].Verified;
    if (!verified) {
      a.Status = kAssociationStale;
      a.Reason = kReasonUnverified;
    } else if (ctx.InvalidAdvertisements) {
      // The status stays unknown, but the owners found remain in the result.
      a.Reason = kReasonInvalidSRv6;
    } else {
      a.Status = kAssociationMatched;
    }
  }
  return a;
}

}  // namespace

Result<PolicyAssociations> AssociatePolicySIDs(const StoredPolicy& stored,
                                               const PolicyAssociationEvidence& evidence) {
  auto policy = DecodePolicy(stored.Policy);
  if (!policy) return FailWrap(policy.error(), "decode stored policy");

  AssocState ctx{stored, evidence, {}, false};
  if (auto st = CollectCandidates(ctx); !st) return Fail(st.error());

  PolicyAssociations out;
  out.Observation = stored.Record;
  out.RoutingDomainID = evidence.RoutingDomainID;
  for (const std::string* headend : {&policy->HeadendIPv4, &policy->HeadendIPv6}) {
    // Empty headends are left out, while the endpoint below gets an entry even when it is empty.
    if (!headend->empty()) out.Headends.push_back(Associate(ctx, *headend, true));
  }
  out.Endpoint = Associate(ctx, policy->Endpoint, true);
  for (const auto& list : policy->SegmentLists) {
    auto& assoc = out.Lists.emplace_back();
    for (const auto& seg : list) {
      if (seg.Type == kSegmentTypeSRv6) {
        assoc.Segments.push_back(Associate(ctx, seg.EncodedSID, false));
      } else {
        // Keeps the segment's position in the list, with an empty address and no owners.
        assoc.Segments.push_back({"", std::string(kAssociationUnsupported), std::string(kReasonNotSRv6Segment), {}});
      }
    }
  }
  out.Note = kPolicyAssociationNote;
  return out;
}

// ---- JSON ----

void to_json(Json& j, const PolicyAssociationOwner& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["hostname"] = v.Hostname;
  j["area_id"] = v.AreaID;
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  bus::PutOmitEmpty(j, "behavior", v.Behavior);
  if (v.ObservedAt) bus::PutTime(j, "observed_at", *v.ObservedAt);
}

void to_json(Json& j, const PolicyAssociation& v) {
  j = Json::object();
  j["address"] = v.Address;
  j["status"] = v.Status;
  bus::PutOmitEmpty(j, "reason", v.Reason);
  // Created before the loop, so that no owners shows as an empty array and not as null. The other
  // lists in these encoders do the same.
  j["owners"] = Json::array();
  for (const auto& o : v.Owners) j["owners"].push_back(o);
}

void to_json(Json& j, const PolicyAssociationList& v) {
  j = Json::object();
  j["segments"] = Json::array();
  for (const auto& s : v.Segments) j["segments"].push_back(s);
}

void to_json(Json& j, const PolicyAssociations& v) {
  j = Json::object();
  // The record is our own encoding of a stored object; anything unreadable shows as null.
  Json observation = Json::parse(v.Observation, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse returns a discarded value, which is replaced before it
  // goes into the document.
  if (observation.is_discarded()) observation = nullptr;
  j["observation"] = std::move(observation);
  j["routing_domain_id"] = v.RoutingDomainID;
  j["headends"] = Json::array();
  for (const auto& h : v.Headends) j["headends"].push_back(h);
  j["endpoint"] = v.Endpoint;
  j["lists"] = Json::array();
  for (const auto& l : v.Lists) j["lists"].push_back(l);
  j["note"] = v.Note;
}

}  // namespace lantix::topology
