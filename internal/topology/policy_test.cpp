/*
 * Runs AssociatePolicySIDs on policies given as JSON text and checks the status, reason and owners
 * of the head-ends, end-point and segments that come back. The helpers build one fixed set of
 * observed nodes and small policy documents; a test takes a new copy of the evidence, changes what
 * it is about and leaves the rest alone. Later tests pin the exact JSON text of the result and the
 * errors for input that does not decode. The expected owners depend on the addresses, flags and
 * order in the shared evidence, so changing a node there affects several tests.
 */
#include "internal/topology/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::topology {
namespace {

// SRv6 observation of dev-1: a clean locator with one End SID, a leaked locator
// (D flag) with one End SID, an external locator (X prefix flag), a node-level End SID
// that repeats the leaked locator's SID, another node-level End SID, and one End.X SID.
constexpr const char* kDev1SRv6 = R"({
  "end_sids":[{"sid":"fc00:0:9::","behavior":1,"flags":0,"mtid":0,"algorithm":0},
              {"sid":"fc00:0:1:77::","behavior":1,"flags":0,"mtid":0,"algorithm":0}],
  "capabilities":[{"router_id":"10.0.0.1","flags":0,"algorithms":[0],"msds":{}}],
  "locators":[
    {"prefix":"fc00:0:1::/48","mtid":0,"algorithm":0,"metric":1,"flags":0,
     "end_sids":[{"sid":"fc00:0:1::","behavior":1,"flags":0}]},
    {"prefix":"fc00:0:9::/48","mtid":0,"algorithm":0,"metric":1,"flags":128,
     "end_sids":[{"sid":"fc00:0:9::","behavior":1,"flags":0}]},
    {"prefix":"fc00:0:8::/48","mtid":0,"algorithm":0,"metric":1,"flags":0,"prefix_flags":128,
     "end_sids":[{"sid":"fc00:0:8::","behavior":1,"flags":0}]},
    {"prefix":"fc00:0:7::/48","mtid":0,"algorithm":0,"metric":1,"flags":0,"prefix_flags":64,
     "end_sids":[{"sid":"fc00:0:7::","behavior":1,"flags":0}]}],
  "adjacencies":[{"sid":"fc00:0:1:e000::","behavior":5,"flags":0,"neighbor_id":"0000.0000.0002",
                  "mtid":0,"algorithm":0,"weight":0,"lan":false}],
  "invalid_advertisements":0})";

// Decodes without error and owns no SID. Its invalid count of 0 keeps a node carrying it from
// blocking matches elsewhere.
constexpr const char* kCleanEmptySRv6 =
    R"({"capabilities":[],"locators":[],"adjacencies":[],"invalid_advertisements":0})";
// Differs from kCleanEmptySRv6 only in the count of 1, so a changed outcome can come from nothing
// but that count.
constexpr const char* kInvalidSRv6 =
    R"({"capabilities":[],"locators":[],"adjacencies":[],"invalid_advertisements":1})";

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
Time At(std::string_view text) { return *ParseRFC3339(text); }

// The host name is derived from the device ("dev-1" gives "host-dev-1") and the protocol instance
// is the same for every node; the JSON test spells out both values.
PolicyAssociationNode Node(std::string device, std::string area, std::string router_id,
                           std::vector<std::string> addresses, std::string data, bool verified = true) {
  PolicyAssociationNode n;
  n.DeviceID = std::move(device);
  n.Hostname = "host-" + n.DeviceID;
  n.AreaID = std::move(area);
  n.ProtocolInstanceID = "pi-1";
  n.RouterID = std::move(router_id);
  n.Addresses = std::move(addresses);
  n.Data = std::move(data);
  // Only a node with data gets a time. The text "null" is not empty, so dev-2 has one, while the
  // area-2 entry of dev-1 has none; the JSON test relies on that to see "observed_at" left out.
  if (!n.Data.empty()) n.ObservedAt = At("2026-03-14T09:00:00Z");
  n.Verified = verified;
  return n;
}

PolicyAssociationEvidence Evidence() {
  PolicyAssociationEvidence ev;
  ev.RoutingDomainID = "rd-1";
  ev.SourceReady = true;
  ev.Nodes = {
      Node("dev-1", "area-1", "10.0.0.1", {"10.0.0.11", "2001:db8::1"}, kDev1SRv6),
      Node("dev-1", "area-2", "10.0.0.1", {}, ""),  // the same device in a second area
      Node("dev-2", "area-1", "10.0.0.2", {"10.0.0.22"}, "null"),
      Node("dev-3", "area-1", "10.0.0.3", {"10.0.0.2"}, kCleanEmptySRv6),  // host address = dev-2's router ID
      Node("dev-4", "area-1", "10.0.0.4", {}, kCleanEmptySRv6, /*verified=*/false),
  };
  return ev;
}

// `segments` is pasted in as it stands: one or more segment objects joined by commas, or empty for
// a single list without segments. Nothing is escaped, so the values must not hold quotes or
// backslashes. Doubled braces are fmt's way of writing a literal brace.
std::string PolicyJSON(std::string_view headend_ipv4, std::string_view endpoint, std::string_view segments) {
  return fmt::format(R"({{"headend_ipv4":"{}","endpoint":"{}","segment_lists":[{{"segments":[{}]}}]}})",
                     headend_ipv4, endpoint, segments);
}

// Type 2 is what the tests use for a segment that is associated; a segment of type 1 is reported
// as unsupported.
std::string Segment(int type, std::string_view sid) {
  return fmt::format(R"({{"type":{},"encoded_sid":"{}"}})", type, sid);
}

// Folds each owner into "area/device/behavior", for example "area-1/dev-1/5" for the End.X SID and
// "area-1/dev-1/0" for an address match. The order is kept, so comparing the result also checks
// the order of the owners.
std::vector<std::string> OwnerDevices(const PolicyAssociation& a) {
  std::vector<std::string> out;
  for (const auto& o : a.Owners) out.push_back(o.AreaID + "/" + o.DeviceID + "/" + std::to_string(o.Behavior));
  return out;
}

TEST(AssociatePolicySIDs, AddressAndSIDOutcomes) {
  using Owners = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string address;  // used as the end-point, or as an SRv6 segment when `segment`
    bool segment;
    const char* status;
    const char* reason;
    Owners owners;
  } cases[] = {
      {"router ID of one device seen in two areas", "10.0.0.1", false, "matched", "",
       {"area-1/dev-1/0", "area-2/dev-1/0"}},
      {"host address, another textual IPv6 form", "2001:DB8:0::1", false, "matched", "", {"area-1/dev-1/0"}},
      {"router ID of one device and host address of another", "10.0.0.2", false, "ambiguous",
       "Multiple observed owners; no owner selected", {"area-1/dev-2/0", "area-1/dev-3/0"}},
      {"an IPv4-mapped form is another address", "::ffff:10.0.0.1", false, "unknown",
       "No exact host-route, router-ID or SID advertisement in the exporter domain", {}},
      {"owner in an unverified area", "10.0.0.4", false, "stale",
       "Matching area's source health is unverified or older than five minutes", {"area-1/dev-4/0"}},
      {"not an address", "headend-1", false, "unsupported", "No supported IP address encoded", {}},
      {"empty end-point", "", false, "unsupported", "No supported IP address encoded", {}},
      {"end-point equal to a locator End SID", "fc00:0:1::", false, "matched", "", {"area-1/dev-1/1"}},
      {"segment on a locator End SID", "fc00:0:1::", true, "matched", "", {"area-1/dev-1/1"}},
      {"segment on an End.X SID", "fc00:0:1:e000::", true, "matched", "", {"area-1/dev-1/5"}},
      {"segment on a node-level End SID", "fc00:0:1:77::", true, "matched", "", {"area-1/dev-1/1"}},
      {"segment only in a leaked locator, also listed at node level", "fc00:0:9::", true, "unknown",
       "No exact host-route, router-ID or SID advertisement in the exporter domain", {}},
      {"segment only in an external locator", "fc00:0:8::", true, "unknown",
       "No exact host-route, router-ID or SID advertisement in the exporter domain", {}},
      {"segment only in a re-advertised locator", "fc00:0:7::", true, "unknown",
       "No exact host-route, router-ID or SID advertisement in the exporter domain", {}},
      {"segments are not matched against addresses", "10.0.0.1", true, "unknown",
       "No exact host-route, router-ID or SID advertisement in the exporter domain", {}},
      {"segment that is no address", "not-a-sid", true, "unsupported", "No supported IP address encoded", {}},
  };
  for (const auto& c : cases) {
    // The address under test goes into one role only. A segment case gets a plain end-point that
    // is not looked at, and an end-point case gets a list with no segments.
    std::string policy = c.segment ? PolicyJSON("", "10.0.0.1", Segment(2, c.address))
                                   : PolicyJSON("", c.address, "");
    // Neither stale nor withheld, and the evidence is ready with a domain, so the outcome depends
    // on the address alone.
    auto r = AssociatePolicySIDs({policy, false, false, ""}, Evidence());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // `a` refers into `r`, which has to outlive it. at() throws if a list or segment is missing
    // instead of reading past the end.
    const PolicyAssociation& a = c.segment ? r->Lists.at(0).Segments.at(0) : r->Endpoint;
    // The address comes back as the policy wrote it: "2001:DB8:0::1" matches 2001:db8::1 but is
    // not rewritten to that form.
    EXPECT_EQ(a.Address, c.address) << c.name;
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(a.Reason, c.reason) << c.name;
    // The stale and ambiguous cases expect owners too; a status other than "matched" does not by
    // itself empty the list.
    EXPECT_EQ(OwnerDevices(a), c.owners) << c.name;
  }
}

TEST(AssociatePolicySIDs, SourceStateAppliesToEveryElement) {
  const std::string policy =
      R"({"headend_ipv4":"10.0.0.1","headend_ipv6":"2001:db8::1","endpoint":"10.0.0.2","segment_lists":[)"
      R"({"segments":[{"type":2,"encoded_sid":"fc00:0:1::"},{"type":1,"encoded_sid":"16005"}]}]})";
  struct Case {
    const char* name;
    bool stale;
    bool withheld;
    bool ready;
    std::string domain;
    const char* status;
    const char* reason;
  } cases[] = {
      {"stale object", true, false, true, "rd-1", "stale", "Policy source is not currently available"},
      {"source not ready", false, false, false, "rd-1", "stale", "Policy source is not currently available"},
      {"stale wins over withheld", true, true, true, "rd-1", "stale", "Policy source is not currently available"},
      {"attributes withheld", false, true, true, "rd-1", "unknown", "Policy attributes withheld"},
      {"no routing domain", false, false, true, "", "unknown", "Exporter routing domain is not configured"},
  };
  for (const auto& c : cases) {
    auto ev = Evidence();
    ev.SourceReady = c.ready;
    ev.RoutingDomainID = c.domain;
    // The flags are positional: stale first, then withheld. With both set, the stale reason is the
    // one reported.
    auto r = AssociatePolicySIDs({policy, c.stale, c.withheld, ""}, ev);
    ASSERT_TRUE(r) << c.name;
    // The sizes are asserted, not just expected, because the lines below index into these lists.
    ASSERT_EQ(r->Headends.size(), 2u) << c.name;
    EXPECT_EQ(r->Headends[0].Address, "10.0.0.1") << c.name;
    EXPECT_EQ(r->Headends[1].Address, "2001:db8::1") << c.name;
    ASSERT_EQ(r->Lists.size(), 1u);
    ASSERT_EQ(r->Lists[0].Segments.size(), 2u);
    // Takes in both head-ends, the end-point and the SRv6 segment; the MPLS segment follows other
    // rules and is checked apart.
    for (const PolicyAssociation* a : {&r->Headends[0], &r->Headends[1], &r->Endpoint, &r->Lists[0].Segments[0]}) {
      EXPECT_EQ(a->Status, c.status) << c.name << " " << a->Address;
      EXPECT_EQ(a->Reason, c.reason) << c.name << " " << a->Address;
      EXPECT_TRUE(a->Owners.empty()) << c.name;
    }
    // A segment that is no SRv6 SID reads the same whatever the source state.
    const auto& mpls = r->Lists[0].Segments[1];
    // The label text "16005" is not carried over into the address.
    EXPECT_EQ(mpls.Address, "") << c.name;
    EXPECT_EQ(mpls.Status, "unsupported") << c.name;
    EXPECT_EQ(mpls.Reason, "Only encoded SRv6 SID segments are associated") << c.name;
  }
}

// A policy without "endpoint" gives the same element as one with an empty end-point, while a
// policy without "segment_lists" gives no list at all.
TEST(AssociatePolicySIDs, MissingEndpointStillHasAnElement) {
  auto r = AssociatePolicySIDs({R"({"headend_ipv4":"10.0.0.1"})", false, false, ""}, Evidence());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Endpoint.Address, "");
  EXPECT_EQ(r->Endpoint.Status, "unsupported");
  EXPECT_EQ(r->Endpoint.Reason, "No supported IP address encoded");
  EXPECT_TRUE(r->Lists.empty());
  ASSERT_EQ(r->Headends.size(), 1u);
  EXPECT_EQ(r->Headends[0].Status, "matched");
}

// The added node is in area-3 and owns none of the addresses asked for, yet its one invalid
// advertisement turns matches in area-1 into "unknown": the count is taken over all nodes, not per
// area or per owner.
TEST(AssociatePolicySIDs, InvalidAdvertisementsAnywhereBlockCleanMatches) {
  auto ev = Evidence();
  ev.Nodes.push_back(Node("dev-9", "area-3", "10.0.0.9", {}, kInvalidSRv6));
  auto r = AssociatePolicySIDs({PolicyJSON("10.0.0.1", "10.0.0.2", Segment(2, "fc00:0:1::")), false, false, ""}, ev);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Headends.size(), 1u);
  for (const PolicyAssociation* a : {&r->Headends[0], &r->Lists[0].Segments[0]}) {
    EXPECT_EQ(a->Status, "unknown") << a->Address;
    EXPECT_EQ(a->Reason, "Invalid SRv6 advertisements prevent a reliable association") << a->Address;
    // The owners found are still listed here, unlike for an unavailable source, where the list is
    // empty.
    EXPECT_FALSE(a->Owners.empty()) << a->Address;
  }
  // Ambiguity is still reported as such.
  EXPECT_EQ(r->Endpoint.Status, "ambiguous");
}

// Compares the whole text, so the order of the keys and the left-out ones count. "behavior"
// appears only for the End.X SID (5), the area-2 owner has no "observed_at", and the empty second
// list object still yields "segments":[].
TEST(AssociatePolicySIDs, JSONForm) {
  // Must come out as a nested object with its keys in this order, not as a quoted string.
  const std::string record = R"({"id":"p-1","stale":false})";
  auto r = AssociatePolicySIDs(
      {R"({"headend_ipv6":"2001:db8::1","endpoint":"10.0.0.1","segment_lists":[{"segments":[{"type":2,"encoded_sid":"fc00:0:1:e000::"}]},{}]})",
       false, false, record},
      Evidence());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bus::EncodeJSON(*r),
            R"({"observation":{"id":"p-1","stale":false},"routing_domain_id":"rd-1",)"
            R"("headends":[{"address":"2001:db8::1","status":"matched","owners":[{"device_id":"dev-1",)"
            R"("hostname":"host-dev-1","area_id":"area-1","protocol_instance_id":"pi-1",)"
            R"("observed_at":"2026-03-14T09:00:00Z"}]}],)"
            R"("endpoint":{"address":"10.0.0.1","status":"matched","owners":[{"device_id":"dev-1",)"
            R"("hostname":"host-dev-1","area_id":"area-1","protocol_instance_id":"pi-1",)"
            R"("observed_at":"2026-03-14T09:00:00Z"},{"device_id":"dev-1","hostname":"host-dev-1",)"
            R"("area_id":"area-2","protocol_instance_id":"pi-1"}]},)"
            R"("lists":[{"segments":[{"address":"fc00:0:1:e000::","status":"matched","owners":[{"device_id":"dev-1",)"
            R"("hostname":"host-dev-1","area_id":"area-1","protocol_instance_id":"pi-1","behavior":5,)"
            R"("observed_at":"2026-03-14T09:00:00Z"}]}]},{"segments":[]}],)"
            R"("note":"Exact observed node associations only. Encoded SID values are matched without )"
            R"(interpreting legacy presence flags. No path, active policy selection or forwarding installation )"
            R"(is inferred. Source health must be verified within five minutes."})");
}

// Default evidence has SourceReady false, so the missing end-point reads "stale" here and not
// "unsupported" as it does with a ready source: the source state is tested before the address.
TEST(AssociatePolicySIDs, EmptyListsAreArraysAndNoRecordIsNull) {
  auto r = AssociatePolicySIDs({"{}", false, false, ""}, PolicyAssociationEvidence{});
  ASSERT_TRUE(r);
  EXPECT_EQ(bus::EncodeJSON(*r),
            std::string(R"({"observation":null,"routing_domain_id":"","headends":[],)"
                        R"("endpoint":{"address":"","status":"stale","reason":"Policy source is not currently available",)"
                        R"("owners":[]},"lists":[],"note":")") +
                std::string(kPolicyAssociationNote) + R"("})");
}

// Each case breaks one input only and keeps the other decodable, so the prefix tells which of the
// two failed.
TEST(AssociatePolicySIDs, DecodeErrors) {
  struct Case {
    const char* name;
    std::string policy;
    std::string data;
    const char* prefix;
  } cases[] = {
      {"empty policy", "", kCleanEmptySRv6, "decode stored policy: "},
      {"policy not JSON", "{", kCleanEmptySRv6, "decode stored policy: "},
      {"policy not an object", "[1]", kCleanEmptySRv6, "decode stored policy: "},
      {"end-point not text", R"({"endpoint":5})", kCleanEmptySRv6, "decode stored policy: "},
      {"segment type not an integer", R"({"segment_lists":[{"segments":[{"type":2.5}]}]})", kCleanEmptySRv6,
       "decode stored policy: "},
      {"segments not a list", R"({"segment_lists":[{"segments":{}}]})", kCleanEmptySRv6, "decode stored policy: "},
      {"SRv6 data not JSON", "{}", "{", "decode stored SRv6 observation: "},
      {"SRv6 data of the wrong shape", "{}", R"({"locators":5})", "decode stored SRv6 observation: "},
  };
  for (const auto& c : cases) {
    auto ev = Evidence();
    // Added behind nodes whose data decodes, so a failure in the SRv6 cases can only come from
    // this one.
    ev.Nodes.push_back(Node("dev-8", "area-1", "10.0.0.8", {}, c.data));
    auto r = AssociatePolicySIDs({c.policy, false, false, ""}, ev);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), Code::kInvalid) << c.name;
    // Only the prefix is pinned; the detail after it may change.
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
  }
  // Empty and null data are skipped, not decoded; a null policy reads as an empty one.
  auto ev = Evidence();
  // The blanks around null matter: Evidence() already holds a node with empty data and one with a
  // bare "null", and this one adds surrounding white space.
  ev.Nodes.push_back(Node("dev-8", "area-1", "10.0.0.8", {}, " null "));
  EXPECT_TRUE(AssociatePolicySIDs({"null", false, false, ""}, ev));
}

}  // namespace
}  // namespace lantix::topology
