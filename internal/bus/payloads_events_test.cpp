/*
 * Checks the JSON form of the event payloads from both sides. Hand-built values are encoded and
 * compared byte for byte with golden files, and every registered codec must decode its golden file
 * and encode it back unchanged. Further tables pin which keys disappear when empty, how lenient
 * decoding is about missing, null and unknown keys, and which error and field path bad input
 * produces. The name of a payload ties the parts together: it is the codec's name, the golden
 * case's name and the file name without its extension.
 */
#include "internal/bus/payloads_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "internal/bus/payload_registry.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus {
namespace {

// A malformed literal records a test failure but does not stop the test; the zero time is returned
// so that the calling expression can still be evaluated.
Time T(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// The path starts at the source directory, so the tests do not depend on the directory they are
// run from.
std::filesystem::path GoldenPath(const std::string& name) {
  return std::filesystem::path(testutil::SourceDir()) / "testdata" / "payloads" / (name + ".json");
}

// Binary mode matters because the comparison is by byte and newline translation would alter the
// text on some platforms. A missing file records a failure and yields an empty string, which
// callers must not mistake for a document.
std::string ReadGolden(const std::string& name) {
  std::ifstream in(GoldenPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << GoldenPath(name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result points into the caller's vector, so that vector has to outlive the pointer and must
// not grow while it is in use. An unknown name gives nullptr.
const PayloadCodec* FindCodec(const std::vector<PayloadCodec>& codecs, std::string_view name) {
  for (const auto& c : codecs) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Builds a fresh list on every call, so no test depends on registrations made by another.
std::vector<PayloadCodec> Codecs() {
  std::vector<PayloadCodec> out;
  RegisterEventPayloads(out);
  return out;
}

// Shared by several cases whose golden files contain the same area id; changing it means changing
// those files too.
const char* kArea = "5b0c2c5e-2d0a-4c55-9a43-1f3e8b7d6a10";

// Values built by hand from the payload descriptions; each must encode to its
// golden document byte for byte.
struct GoldenCase {
  // Also selects the golden file, so it must match the file name exactly, including case.
  std::string name;
  // Encoding is deferred until the test calls it, so a failure inside a case is raised while the
  // loop is at that case.
  std::function<std::string()> encode;
};

// Each case fills its fields with distinct values where possible, so that two swapped keys or
// members show up as a difference from the golden file.
std::vector<GoldenCase> EventGoldenCases() {
  std::vector<GoldenCase> cases;
  cases.push_back({"DiffEvent", [] {
                     DiffEvent v;
                     v.Type = std::string(kDiffEventType);
                     v.Timestamp = T("2026-03-14T09:26:53.589Z");
                     v.AreaID = kArea;
                     // The data of a change is free-form JSON, so the sample mixes text, a whole
                     // number, a fraction and a list holding text, null and a boolean. The second
                     // change below has null data, whose key must still be written.
                     Json data = Json::object();
                     data["collector_id"] = "ospf-core-1";
                     data["last_heartbeat"] = "2026-03-14T09:24:50Z";
                     data["missed"] = 4;
                     data["ratio"] = 0.75;
                     data["areas"] = Json::array({"0.0.0.0", nullptr, true});
                     v.Changes = {{"area_stale", data}, {"stale_sweep", nullptr}};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"IncidentEvent", [] {
                     IncidentEvent v;
                     v.Type = std::string(kIncidentEventType);
                     v.IncidentID = "9f1e6c3a-0b7d-4e52-8a61-2c4d5e6f7a81";
                     v.AreaID = kArea;
                     v.Status = "open";
                     v.Severity = "critical";
                     v.RootCauseType = "device";
                     v.RootCauseID = "10.0.0.1";
                     v.Summary = "Router 10.0.0.1 lost 3 adjacencies";
                     v.EventCount = 7;
                     // The three times of an incident differ in precision: whole seconds,
                     // hundredths and milliseconds. The golden file therefore also pins how
                     // fractions of a second are printed.
                     v.FirstEventAt = T("2026-03-14T09:20:01Z");
                     v.LastEventAt = T("2026-03-14T09:26:50.25Z");
                     v.Timestamp = T("2026-03-14T09:26:53.589Z");
                     return EncodeJSON(v);
                   }});
  cases.push_back({"AlertEvent", [] {
                     AlertEvent v;
                     v.Type = std::string(kAlertFiredType);
                     v.AlertID = "a5d7c1e0-3f2b-4a19-b8c6-7e9d0f1a2b3c";
                     v.RuleID = "r-0001";
                     v.Severity = "warning";
                     v.Status = std::string(kAlertStatusFiring);
                     v.AreaID = kArea;
                     v.RouterID = "10.0.0.1";
                     v.Summary = "Adjacency flap on 10.0.0.1";
                     v.CorrelationKey = "adjacency_down:10.0.0.1";
                     v.FiredAt = T("2026-03-14T09:26:53Z");
                     // One microsecond past the second: a formatter that lost the leading zeros of
                     // the fraction would turn .000001 into a different time.
                     v.Timestamp = T("2026-03-14T09:26:53.000001Z");
                     return EncodeJSON(v);
                   }});
  cases.push_back({"MPLSTunnelDiffEvent", [] {
                     MPLSTunnelDiffEvent v;
                     v.Type = std::string(kMPLSTunnelDiffType);
                     v.Timestamp = T("2026-03-14T09:30:00Z");
                     v.NetworkID = "net-7";
                     MPLSTunnelChange a;
                     a.Change = "rerouted";
                     // This is 2^32 - 1, the largest index the field takes. It would come out
                     // negative if it passed through a signed 32-bit type; the next value,
                     // 4294967296, is refused in the bad input test.
                     a.TunnelIndex = 4294967295u;
                     a.IngressLSRID = "10.0.0.1";
                     a.EgressLSRID = "10.0.0.9";
                     a.Name = "pe1-to-pe9";
                     a.ObservedByDeviceID = "dev-1";
                     a.HeadendDeviceID = "dev-1";
                     a.TailendDeviceID = "dev-9";
                     a.OldOperStatus = 1;
                     // Operational status is signed, so a negative value has to survive encoding.
                     a.NewOperStatus = -2;
                     a.OldInstance = 3;
                     a.NewInstance = 4;
                     // Only the five fields described as Always are set. The others keep their
                     // defaults, so the same golden file shows a full change followed by a minimal
                     // one.
                     MPLSTunnelChange b;
                     b.Change = "vanished";
                     b.TunnelIndex = 12;
                     b.IngressLSRID = "10.0.0.2";
                     b.EgressLSRID = "10.0.0.8";
                     b.ObservedByDeviceID = "dev-2";
                     v.Changes = {a, b};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"MPLSL3VPNDiffEvent", [] {
                     MPLSL3VPNDiffEvent v;
                     v.Type = std::string(kMPLSL3VPNDiffType);
                     v.Timestamp = T("2026-03-14T09:30:00Z");
                     v.NetworkID = "net-7";
                     // The braces fill members by position: change, VRF name, rd, device, old
                     // status, new status. The second entry has an empty rd and two zero statuses,
                     // so those three keys must be missing from its output.
                     v.Changes = {{"status", "CUST-A", "65000:100", "dev-3", 1, 2}, {"appeared", "MGMT", "", "dev-4", 0, 0}};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"MPLSPWDiffEvent", [] {
                     MPLSPWDiffEvent v;
                     v.Type = std::string(kMPLSPWDiffType);
                     v.Timestamp = T("2026-03-14T09:30:00Z");
                     v.NetworkID = "net-7";
                     // The first index is 2^63 - 1, the top of the signed 64-bit range, which a
                     // detour through a double would round. The second entry has a negative pw_id,
                     // which must be kept, and no peer or status values.
                     v.Changes = {{"status", 9223372036854775807LL, 1001, "dev-3", "10.0.0.9", "dev-9", 1, 2},
                                  {"vanished", 5, -1, "dev-4", "", "", 0, 0}};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"EigrpNeighborDiffEvent", [] {
                     EigrpNeighborDiffEvent v;
                     v.Type = std::string(kEigrpNeighborDiffType);
                     v.Timestamp = T("2026-03-14T09:31:15.5Z");
                     v.NetworkID = "net-7";
                     // The second AS number is 2^32, one more than 32 bits can hold, so narrowing
                     // the field would turn it into 0. The same entry leaves the remote device and
                     // the VRF empty to drop their keys.
                     v.Changes = {{"down", "dev-5", "dev-6", "172.16.0.2", "ipv4", 100, "RED"},
                                  {"down", "dev-5", "", "fe80::2", "ipv6", 4294967296LL, ""}};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"TrafficUpdateEvent", [] {
                     TrafficUpdateEvent v;
                     v.Type = std::string(kTrafficUpdateType);
                     v.Timestamp = T("2026-03-14T09:32:00Z");
                     v.RouterID = "10.0.0.1";
                     v.DeviceID = "dev-1";
                     InterfaceTraffic i;
                     i.IfIndex = 3;
                     i.IfName = "GigabitEthernet0/0/1";
                     // Rates are fractional. Values such as 1250000.5 are exact in binary, but
                     // 0.0125 below is not, so the golden file also pins how many digits a double
                     // is printed with.
                     i.InRateBps = 1250000.5;
                     i.OutRateBps = 980000.25;
                     i.InPps = 1520.5;
                     i.OutPps = 1310.75;
                     i.InErrors = 12;
                     i.OutErrors = 0;
                     i.InErrorRate = 0.0125;
                     // A double with a whole value, next to the integer counter OutErrors that is
                     // also 0: the golden file fixes the text form of both.
                     i.OutErrorRate = 0;
                     i.UtilizationPct = 12.5;
                     i.SpeedMbps = 10000;
                     v.Interfaces = {i};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"L2DiffEvent", [] {
                     L2DiffEvent v;
                     v.Type = std::string(kL2DiffType);
                     v.DeviceID = "dev-11";
                     v.Hostname = "access-sw-1";
                     v.NetworkID = "net-7";
                     v.Timestamp = T("2026-03-14T09:33:00Z");
                     // The fourth value is the remote system name. It is empty in the second
                     // entry, which must therefore have no remote_sys_name key.
                     v.Changes = {{"added", "Gi1/0/24", "00:1b:21:3c:4d:5e", "core-sw-2", "Te1/1/1", "lldp"},
                                  {"removed", "Gi1/0/23", "00:1b:21:3c:4d:5f", "", "Gi0/3", "cdp"}};
                     return EncodeJSON(v);
                   }});
  cases.push_back({"EnrichmentUpdatedEvent", [] {
                     // Positional again: type, device id, target, timestamp. Both optional keys
                     // are filled here; the form without them is checked in the table of empty
                     // keys.
                     EnrichmentUpdatedEvent v{std::string(kEnrichmentUpdatedType), "dev-1", "10.0.0.1",
                                              T("2026-03-14T09:34:00Z")};
                     return EncodeJSON(v);
                   }});
  // The optional keys of the short commands are all set here, because an empty value would drop
  // the key and leave its spelling unchecked.
  cases.push_back({"SNMPDiscoverEvent", [] { return EncodeJSON(SNMPDiscoverEvent{{"dev-1", "dev-2"}, true}); }});
  cases.push_back({"TrafficBoostEvent", [] { return EncodeJSON(TrafficBoostEvent{{"dev-1", "dev-2"}, "boost", 300}); }});
  cases.push_back({"L2CrawlTriggerEvent", [] { return EncodeJSON(L2CrawlTriggerEvent{"net-7"}); }});
  cases.push_back({"ServiceHeartbeat", [] { return EncodeJSON(ServiceHeartbeat{"snmp-poller"}); }});
  cases.push_back({"ConfigUpdatedNotice", [] { return EncodeJSON(ConfigUpdatedNotice{"bmp-target-3"}); }});
  // A payload without fields still has a golden file, since the loop below reads one for every
  // case.
  cases.push_back({"DNSRefreshRequest", [] { return EncodeJSON(DNSRefreshRequest{}); }});
  return cases;
}

// This pins the encoder against fixed text. The round trip in the next test could not do that
// alone: a member bound to the wrong key would be decoded and encoded back consistently. EXPECT
// lets the loop go on, so one run reports every mismatch.
TEST(EventPayloads, HandBuiltValuesEncodeToTheirGoldenFiles) {
  for (const auto& c : EventGoldenCases()) {
    EXPECT_EQ(c.encode(), ReadGolden(c.name)) << c.name;
  }
}

// Every codec of the family (the BGP types and LogEntry included) turns its golden
// document back into the same bytes, and the golden files are compact, one line and
// without a trailing newline.
TEST(EventPayloads, EveryGoldenFileSurvivesDecodeAndReencode) {
  auto codecs = Codecs();
  ASSERT_FALSE(codecs.empty());
  std::set<std::string> names;
  for (const auto& c : codecs) {
    // insert reports false in second when the name is already present, which is how a double
    // registration is noticed.
    EXPECT_TRUE(names.insert(c.name).second) << "codec registered twice: " << c.name;
    std::string golden = ReadGolden(c.name);
    // Stops before an empty document reaches the decoder, where it would only be reported as a
    // less helpful parse error.
    ASSERT_FALSE(golden.empty()) << c.name;
    EXPECT_EQ(golden.find('\n'), std::string::npos) << c.name;
    // Decodes into the payload type and encodes the result, so a key the type does not know, or
    // one in a different position, makes the output differ from the golden text.
    auto again = c.reencode(golden);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message();
    EXPECT_EQ(*again, golden) << c.name;
  }
  // The loop sees only codecs that are registered, so a forgotten one would pass silently. These
  // names are looked up explicitly to catch that.
  for (const char* name : {"BGPRIBUpdateBatch", "BGPPeerStateEvent", "BGPLSObjectBatch", "LogEntry", "DNSRefreshRequest"}) {
    EXPECT_TRUE(names.count(name)) << "no codec for " << name;
  }
}

// Complements the golden files, which mostly hold filled values: here each payload is encoded with
// its optional parts empty, and the whole text is compared, so an extra key fails as surely as a
// lost one.
TEST(EventPayloads, EmptyOptionalKeysAreLeftOutAndRequiredOnesStay) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // A time without a fraction, which must be printed without one, as the expected strings show.
  const Time t = T("2026-03-14T09:00:00Z");
  // The values are aggregates filled by position, so a new member in the middle of a payload type
  // shifts the arguments here. In the incident case, for example, the empty string after "link" is
  // the root cause id, whose key vanishes, while the 0 after "s" is the event count, which stays.
  Case cases[] = {
      {"diff without changes", EncodeJSON(DiffEvent{"topology.diff", t, "a1", {}}),
       R"({"type":"topology.diff","timestamp":"2026-03-14T09:00:00Z","area_id":"a1","changes":[]})"},
      {"change without data", EncodeJSON(Change{"full_sync", {}}), R"({"action":"full_sync","data":null})"},
      {"incident without root cause id",
       EncodeJSON(IncidentEvent{"topology_incident", "i", "a", "resolved", "minor", "link", "", "s", 0, t, t, t}),
       R"({"type":"topology_incident","incident_id":"i","area_id":"a","status":"resolved","severity":"minor","root_cause_type":"link","summary":"s","event_count":0,"first_event_at":"2026-03-14T09:00:00Z","last_event_at":"2026-03-14T09:00:00Z","timestamp":"2026-03-14T09:00:00Z"})"},
      {"resolved alert without area, router, correlation",
       EncodeJSON(AlertEvent{"alert.resolved", "x", "r", "info", "resolved", "", "", "ok", "", t, t}),
       R"({"type":"alert.resolved","alert_id":"x","rule_id":"r","severity":"info","status":"resolved","summary":"ok","fired_at":"2026-03-14T09:00:00Z","timestamp":"2026-03-14T09:00:00Z"})"},
      {"tunnel change with zero index keeps it", EncodeJSON(MPLSTunnelChange{"appeared", 0, "", "", "", "", "", "", 0, 0, 0, 0}),
       R"({"change":"appeared","tunnel_index":0,"ingress_lsr_id":"","egress_lsr_id":"","observed_by_device_id":""})"},
      {"pw change keeps zero indexes", EncodeJSON(MPLSPWChange{"status", 0, 0, "d", "", "", 0, 3}),
       R"({"change":"status","pw_index":0,"pw_id":0,"device_id":"d","new_oper_status":3})"},
      {"eigrp change keeps zero AS", EncodeJSON(EigrpNeighborChange{"down", "d", "", "p", "ipv4", 0, ""}),
       R"({"change":"down","device_id":"d","peer_addr":"p","address_family":"ipv4","as_number":0})"},
      {"l2 diff without hostname and network",
       EncodeJSON(L2DiffEvent{"l2.diff", "d", "", "", t, {{"removed", "p", "c", "", "r", "lldp"}}}),
       R"({"type":"l2.diff","device_id":"d","timestamp":"2026-03-14T09:00:00Z","changes":[{"action":"removed","local_port_name":"p","remote_chassis_id":"c","remote_port_id":"r","protocol":"lldp"}]})"},
      {"enrichment without device and target", EncodeJSON(EnrichmentUpdatedEvent{"enrichment.updated", "", "", t}),
       R"({"type":"enrichment.updated","timestamp":"2026-03-14T09:00:00Z"})"},
      {"discover nothing set", EncodeJSON(SNMPDiscoverEvent{}), "{}"},
      {"discover all only", EncodeJSON(SNMPDiscoverEvent{{}, true}), R"({"all":true})"},
      {"boost keeps every key", EncodeJSON(TrafficBoostEvent{}), R"({"device_ids":[],"action":"","ttl_sec":0})"},
      {"crawl every network", EncodeJSON(L2CrawlTriggerEvent{}), "{}"},
      {"notice keeps its id", EncodeJSON(ConfigUpdatedNotice{}), R"({"id":""})"},
      {"traffic without interfaces", EncodeJSON(TrafficUpdateEvent{"traffic.update", t, "r", "d", {}}),
       R"({"type":"traffic.update","timestamp":"2026-03-14T09:00:00Z","router_id":"r","device_id":"d","interfaces":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(EventPayloads, DecodingIgnoresUnknownKeysAndTakesMissingOrNullAsZero) {
  // One input combines the lenient cases: an unknown key with nested content, a null in the event
  // and in a list element, and no timestamp at all.
  auto v = DecodeJSON<MPLSTunnelDiffEvent>(
      R"({"type":"mpls.tunnel.diff","extra":{"nested":[1,2]},"network_id":null,"changes":[{"change":"status","tunnel_index":null,"new_oper_status":-1}]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Type, "mpls.tunnel.diff");
  EXPECT_EQ(v->NetworkID, "");
  // The key is absent from the input, so the member keeps its zero time.
  EXPECT_EQ(v->Timestamp, Time{});
  ASSERT_EQ(v->Changes.size(), 1u);
  // An explicit null has the same effect as a missing key, also inside a list element.
  EXPECT_EQ(v->Changes[0].TunnelIndex, 0u);
  EXPECT_EQ(v->Changes[0].NewOperStatus, -1);

  // With no fields described, every key is unknown, and the payload must still be accepted.
  auto dns = DecodeJSON<DNSRefreshRequest>(R"({"anything":true})");
  EXPECT_TRUE(dns.has_value());
  // id is always written by the encoder, but its absence is no decoding error.
  auto notice = DecodeJSON<ConfigUpdatedNotice>("{}");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->ID, "");
}

// Bad input never decodes to a partial value: the error is Invalid and names the
// offending field.
TEST(EventPayloads, BadInputIsRefusedWithTheFieldPath) {
  struct Case {
    const char* codec;
    const char* input;
    const char* want_in_message;  // "" when only the code matters
  };
  // The cases run from broken or non-object documents, through wrong types, to numbers just
  // outside a field's range. Paths count list elements from 0, so a bad second change is
  // changes[1]. Number notation matters too: 1e3 equals 1000 but is parsed as a floating-point
  // value, so ttl_sec refuses it.
  Case cases[] = {
      {"DiffEvent", R"({"type":"topology.diff","area_id":"a","changes":[{"action":"x","data":1}])", ""},  // truncated
      {"DiffEvent", "", ""},
      {"DiffEvent", "[]", "expected an object, got a list"},
      {"DiffEvent", "null", "expected an object, got null"},
      {"DiffEvent", R"({"area_id":7})", "area_id: expected text, got a whole number 7"},
      {"DiffEvent", R"({"changes":{}})", "changes: expected a list, got an object"},
      {"DiffEvent", R"({"changes":[{"action":"a"},"x"]})", "changes[1]: expected an object, got text"},
      {"DiffEvent", R"({"timestamp":"yesterday"})", "timestamp: invalid RFC 3339 time"},
      {"DiffEvent", R"({"timestamp":1700000000})", "timestamp: expected an RFC 3339 time"},
      {"IncidentEvent", R"({"event_count":"7"})", "event_count: expected a whole number, got text"},
      {"IncidentEvent", R"({"event_count":7.5})", "event_count: expected a whole number, got a fractional number 7.5"},
      {"AlertEvent", R"({"summary":["a"]})", "summary: expected text, got a list"},
      {"MPLSTunnelDiffEvent", R"({"changes":[{"tunnel_index":-1}]})", "changes[0].tunnel_index: -1 is out of range [0, 4294967295]"},
      {"MPLSTunnelDiffEvent", R"({"changes":[{"tunnel_index":4294967296}]})", "changes[0].tunnel_index: 4294967296 is out of range"},
      {"MPLSL3VPNDiffEvent", R"({"changes":[{"old_oper_status":40000}]})", "changes[0].old_oper_status: 40000 is out of range [-32768, 32767]"},
      {"MPLSPWDiffEvent", R"({"changes":[{"pw_index":9223372036854775808}]})", "changes[0].pw_index"},
      {"EigrpNeighborDiffEvent", R"({"changes":[{"as_number":true}]})", "changes[0].as_number: expected a whole number, got a boolean"},
      {"TrafficUpdateEvent", R"({"interfaces":[{"in_rate_bps":"fast"}]})", "interfaces[0].in_rate_bps: expected a number, got text"},
      {"SNMPDiscoverEvent", R"({"all":"yes"})", "all: expected a boolean, got text"},
      {"SNMPDiscoverEvent", R"({"device_ids":["a",3]})", "device_ids[1]: expected text"},
      {"TrafficBoostEvent", R"({"ttl_sec":1e3})", "ttl_sec: expected a whole number"},
      {"ServiceHeartbeat", R"({"service":null,)", ""},
      {"DNSRefreshRequest", "[]", "expected an object"},
  };
  // Kept in a local variable for the whole loop because FindCodec returns pointers into it.
  auto codecs = Codecs();
  for (const auto& c : cases) {
    const PayloadCodec* codec = FindCodec(codecs, c.codec);
    // Catches a misspelled codec name in the table before the pointer is used.
    ASSERT_NE(codec, nullptr) << c.codec;
    auto r = codec->reencode(c.input);
    // The streamed text is evaluated only if the assertion fails, that is, when r holds a value,
    // so dereferencing it there is valid.
    ASSERT_FALSE(r.has_value()) << c.codec << " accepted " << c.input << " as " << *r;
    EXPECT_EQ(r.error().code(), Code::kInvalid) << c.input;
    // A substring search rather than equality, so a case can pin just the path, as
    // changes[0].pw_index does, or the path with the start of the reason.
    EXPECT_NE(r.error().message().find(c.want_in_message), std::string::npos)
        << c.input << " gave " << r.error().message();
  }
}

}  // namespace
}  // namespace lantix::bus
