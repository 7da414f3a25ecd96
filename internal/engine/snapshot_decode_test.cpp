/*
 * Holds the snapshot decoder to the bus decoder's behaviour by running both over the same texts.
 * Compare is the core: it decodes a text along each path, checks verdict, event and error message
 * against the bus decoder, and returns an Outcome on which the tests place their own expectations.
 * The first test feeds it events encoded from captures, generated grids and hand-filled records,
 * the second a table of unusual and malformed texts, and the third every cut and many single-byte
 * changes of one small snapshot. A text may be refused by the on-demand reader and still be
 * accepted, since decodeSnapshot then asks the bus decoder; the reverse is a failure.
 */
#include "internal/engine/snapshot_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bus/json.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/engine/snapshot_intake.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/synthetic_area.h"

namespace lantix::engine {
namespace {

// The bus decoder is the reference: what it makes of a text is what the engine's
// decode must make of it. Checked three ways: the on-demand reader alone (when it takes
// a text the bus decoder must take it too, with the same event), and decodeSnapshot
// over the intake's padded copy and over a plain view (same verdict, same event, same
// error message). Events are compared through their encoding, which writes every field.
struct Outcome {
  bool onDemand = false;  // the on-demand reader took the text
  bool accepted = false;  // the bus decoder took it
  std::string error;      // the bus decoder's message when it did not
  std::string encoded;    // the event when it did
};

// Makes six decode calls on one text: the bus decoder, then the on-demand reader and
// decodeSnapshot on each of two buffers, then decodeSnapshot on a view. Differences are reported
// here as non-fatal failures, so the caller still gets the Outcome and checks what it expects of
// this particular text.
Outcome Compare(const std::string& payload) {
  Outcome out;
  auto ref = bus::DecodeJSON<bus::TopologySnapshotEvent>(payload);
  out.accepted = ref.has_value();
  if (ref) out.encoded = bus::EncodeJSON(*ref);
  else out.error = ref.error().message();

  // The padded round must come first, as it sets the onDemand value that the second round is
  // compared with. The padded copy has the parser's slack behind its text and is read in place; a
  // buffer with less slack is copied into a padded string first. Which way is taken must not
  // change the answer.
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "in place" : "unpadded buffer");
    const std::string buffer = padded ? paddedSnapshotCopy(payload) : std::string(payload);
    bus::TopologySnapshotEvent fast;
    const bool took = decodeSnapshotOnDemand(buffer, fast);
    if (padded) {
      out.onDemand = took;
    } else {
      EXPECT_EQ(took, out.onDemand);
    }
    // Checked in one direction only. When the reader does not take a text there is nothing to
    // compare, because its event may be half filled and the bus decoder may still accept the text,
    // as it does for {"asn":-0}.
    if (took) {
      EXPECT_TRUE(out.accepted) << "taken by the on-demand reader, refused by the bus decoder: " << out.error;
      // Without an accepted reference out.encoded is empty, and comparing with it would only add a
      // second failure to the one just reported.
      if (out.accepted) {
        EXPECT_EQ(bus::EncodeJSON(fast), out.encoded);
      }
    }
    auto got = decodeSnapshot(buffer);
    // On a mismatch the result may hold an event and no error, so the message is asked for only
    // when there is one.
    EXPECT_EQ(got.has_value(), out.accepted) << (got ? std::string() : got.error().message());
    if (got && out.accepted) {
      EXPECT_EQ(bus::EncodeJSON(*got), out.encoded);
    }
    // A refusal must carry the bus decoder's own words, which holds because decodeSnapshot returns
    // that decoder's result whenever the on-demand reader gives up.
    if (!got && !out.accepted) {
      EXPECT_EQ(got.error().message(), out.error);
    }
  }
  // The explicit view selects the other overload, which does not look for spare capacity: it
  // copies the payload into a padded string and, when that is not taken, hands the original view
  // to the bus decoder.
  auto viewed = decodeSnapshot(std::string_view(payload));
  EXPECT_EQ(viewed.has_value(), out.accepted);
  if (viewed && out.accepted) {
    EXPECT_EQ(bus::EncodeJSON(*viewed), out.encoded);
  }
  if (!viewed && !out.accepted) {
    EXPECT_EQ(viewed.error().message(), out.error);
  }
  return out;
}

// Wraps an extracted topology in a complete event: fixed header values, the hash computed from the
// topology, then the records that PopulateSnapshotEvent adds. The area ID is taken from the
// topology, so a caller that sets it must do so before this call.
bus::TopologySnapshotEvent Header(const topology::Topology& t, const std::string& protocol) {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  // The fraction of the second is 123456789 nanoseconds, so a decode that kept only micro- or
  // milliseconds would change the encoded text.
  ev.Timestamp = Time(std::chrono::nanoseconds(1767225600123456789));
  ev.CollectorID = "collector-1";
  ev.CollectorRouterID = "198.18.0.254";
  ev.Network = "lab";
  ev.ASN = 65001;
  ev.Domain = "core";
  ev.Protocol = protocol;
  ev.ProcessID.value = "1";
  ev.AddressFamily = protocol == "ospfv3" ? "ipv6" : "ipv4";
  ev.AreaID = t.AreaID;
  ev.TopoHash = topology::HashTopology(t);
  topology::PopulateSnapshotEvent(ev, t);
  return ev;
}

// An event with every field of every record set, none at its zero value, and the
// distinctions the encoding keeps: an empty list against an absent one, false against
// an absent flag, a present zero against an absent optional number.
bus::TopologySnapshotEvent EveryField() {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  // One nanosecond past a full second: the fraction has eight zeros before its only digit, and
  // dropping or shifting them shows in the comparison.
  ev.Timestamp = Time(std::chrono::nanoseconds(1767225600000000001));
  // Mixes characters that JSON has to escape (quote, backslash, tab) with a two-byte and a
  // four-byte UTF-8 sequence, so that both unescaping and plain copying of text are exercised.
  ev.CollectorID = "c \"quoted\" \\ back\tslash \xc3\xa9 \xf0\x9f\x98\x80";
  ev.CollectorConfigVersion = -7;
  ev.CollectorRouterID = "10.0.0.254";
  ev.Network = "n";
  // The largest unsigned 32-bit value; the table further down has 4294967296, one more, refused.
  ev.ASN = 4294967295u;
  ev.Domain = "d";
  ev.Protocol = "isis";
  ev.ProcessID.value = "core";
  ev.AddressFamily = "ipv6";
  ev.AreaID = "level-2";
  bus::SnapshotDevice d;
  d.RouterID = "10.0.0.1";
  d.SystemID = "0000.0000.0001";
  d.Hostname = "r1";
  d.Flags = "B";
  d.IsABR = d.IsOSPFABR = d.IsISISL1L2 = d.IsASBR = d.Isolated = d.NoTransit = true;
  // The smallest 32-bit value, written as a subtraction because 2147483648 does not fit an int
  // literal.
  d.Links = -2147483647 - 1;
  d.ManagementIP = "192.0.2.1";
  d.ManagementIPSource = "router_id";
  d.AreaAddresses = {"49.0001", "49.0002"};
  d.ProtocolsSupported = {204, 142};
  bus::SRv6DeviceEvent srv6;
  bus::SRv6NodeSIDEvent node;
  node.SID = "fc00::1";
  node.Behavior = 65535;
  node.Flags = 255;
  node.Structure = bus::SRv6StructureEvent{32, 16, 16, 1};
  node.MTID = 2;
  node.Algorithm = 128;
  srv6.EndSIDs = {node};
  // Three forms of the same record: list and map filled, both absent, and both present but empty.
  // The encoding keeps the last two apart, so a reader that turned an empty container into an
  // absent one would be caught. The map also holds a zero, which must stay an entry.
  srv6.Capabilities = std::vector<bus::SRv6CapabilityEvent>{
      {"10.0.0.1", 7, std::vector<int>{0, 1, -5}, std::map<std::string, uint8_t>{{"41", 8}, {"9", 0}}},
      {"10.0.0.2", 0, std::nullopt, std::nullopt},
      {"10.0.0.3", 0, std::vector<int>{}, std::map<std::string, uint8_t>{}}};
  bus::SRv6LocatorEvent loc;
  loc.Prefix = "fc00:0:1::/48";
  loc.MTID = 3;
  loc.Algorithm = 1;
  loc.Metric = 4294967295u;
  loc.Flags = 4;
  loc.PrefixFlags = 0;
  loc.EndSIDs = std::vector<bus::SRv6SIDEvent>{{"fc00:0:1::", 1, 2, std::nullopt}};
  // Sets the prefix alone, beside a locator with all its members set, so that both forms are read
  // within one list and nothing of the first may show up in the second.
  bus::SRv6LocatorEvent bare;
  bare.Prefix = "fc00:0:2::/48";
  srv6.Locators = std::vector<bus::SRv6LocatorEvent>{loc, bare};
  bus::SRv6AdjacencyEvent adj;
  adj.SID = "fc00:0:1:e000::";
  adj.Behavior = 5;
  // A structure of four zeros is still a structure, unlike the absent one in the locator's end SID
  // above.
  adj.Structure = bus::SRv6StructureEvent{0, 0, 0, 0};
  adj.NeighborID = "0000.0000.0002";
  adj.LocalInterfaceID = 0;
  adj.MTID = 1;
  adj.Algorithm = 2;
  adj.Weight = 3;
  adj.LAN = true;
  srv6.Adjacencies = std::vector<bus::SRv6AdjacencyEvent>{adj};
  srv6.InvalidAdvertisements = 3;
  d.SRv6 = srv6;
  d.SRCapability = bus::SRCapabilityEvent{{{16000, 8000}}, {{15000, 1000}}, uint8_t{0}};
  d.SRPrefixSIDs = {{"10.0.0.1/32", 1, 0, 0x40}};
  d.SRAdjSIDs = {{"0000.0000.0002", 24001, 0x30, 1}};
  // Its segment routing records are present with nothing in them, which must come back as empty
  // records and not as absent ones.
  bus::SnapshotDevice plain;
  plain.RouterID = "10.0.0.2";
  plain.SRv6 = bus::SRv6DeviceEvent{};
  plain.SRCapability = bus::SRCapabilityEvent{};
  ev.Devices = std::vector<bus::SnapshotDevice>{d, plain};
  // The two costs are as far apart as possible, so exchanging the directions would show.
  ev.Links = std::vector<bus::SnapshotLink>{{"10.0.0.1", "10.0.0.2", 1, 4294967295u, "p2p", "", "seg"}};
  ev.StubNets = std::vector<bus::SnapshotStub>{};
  ev.InterAreaRoutes = {{"10.9.0.0/16", "10.0.0.1", 20}};
  ev.ASBREntries = {{"10.0.0.9", "10.0.0.1", 30}};
  ev.ExternalRoutes = {{"0.0.0.0/0", "10.0.0.1", 2, 1, "10.0.0.7", 4294967295u, true}};
  ev.Interfaces = {{"10.0.0.1", "10.1.0.1", "255.255.255.252", "10.0.0.2", "0000.0000.0002", 10, "p2p", -1, "10.1.0.0/30"}};
  ev.LSDBTruncated = false;
  ev.LSDBLSACount = 2147483647;
  // The largest unsigned 64-bit value. It fits neither a signed 64-bit integer nor, exactly, a
  // double, so a reader taking either detour would lose it.
  ev.TopoHash = 18446744073709551615ull;
  return ev;
}

// Snapshots as the publishers write them: the frr lab's captures through the
// extraction (OSPFv2, OSPFv3, IS-IS at both levels), the benchmark grid in both forms
// (the IS-IS one with SRv6 and SR-MPLS records on every router) and an event with
// every field set. The on-demand reader takes each, with the bus decoder's result.
TEST(SnapshotDecode, PublishedSnapshotsDecodeAsTheBusDecoderDecodesThem) {
  struct Fixture {
    std::string name;
    bus::TopologySnapshotEvent ev;
  };
  std::vector<Fixture> fixtures;
  for (auto [file, area] : {std::pair{"ospfv2-r2-r3.pcap", "0.0.0.0"}, {"ospfv2-r1-r2.pcap", "0.0.0.1"}}) {
    auto db = testing::OSPFv2DatabaseFrom(file);
    fixtures.push_back({std::string(file) + " " + area, Header(topology::ExtractTopology(*db, area), "ospfv2")});
  }
  for (auto [file, area] : {std::pair{"ospfv3-r2-r3.pcap", "0.0.0.0"}, {"ospfv3-r1-r2.pcap", "0.0.0.1"}}) {
    auto db = testing::OSPFv3DatabaseFrom(file);
    fixtures.push_back({std::string(file) + " " + area, Header(topology::ExtractTopologyV3(*db, area), "ospfv3")});
  }
  for (const auto& l : testing::kISISCaptureLevels) {
    auto db = testing::ISISDatabaseFrom(l.file, l.level);
    fixtures.push_back({std::string(l.file) + " " + l.area, Header(topology::ExtractTopologyISIS(*db, l.area, l.level), "isis")});
  }
  {
    // 40 by 50 gives the 2,000 routers in the fixture's name. The area ID is set before Header is
    // called, which copies it into the event.
    auto t = topology::GridArea(40, 50, false);
    t.AreaID = "0.0.0.0";
    fixtures.push_back({"2,000-router grid", Header(t, "ospfv2")});
    auto s = topology::GridArea(10, 10, true);
    s.AreaID = "level-2";
    fixtures.push_back({"IS-IS grid with segment routing", Header(s, "isis")});
  }
  fixtures.push_back({"every field", EveryField()});
  // The opposite extreme to EveryField: a default event, where each member has to come back at its
  // zero value.
  bus::TopologySnapshotEvent bare;
  fixtures.push_back({"nothing set", bare});

  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    // An extraction that found nothing would give an event without devices, and the comparisons
    // would then pass while testing next to nothing. The default event is the one fixture allowed
    // to be empty.
    if (f.name != "nothing set") {
      ASSERT_TRUE(f.ev.Devices && !f.ev.Devices->empty());
    }
    // Compare shows that the decoders agree with each other, but a member that both of them lost
    // would go unnoticed there. Comparing the decoded event's encoding with this text at the end
    // of the loop closes that gap.
    const std::string payload = bus::EncodeJSON(f.ev);
    const Outcome o = Compare(payload);
    EXPECT_TRUE(o.accepted) << o.error;
    // Needed on its own, because a reader that gave up on ordinary snapshots would still yield
    // correct results through the bus decoder, just without the faster path.
    EXPECT_TRUE(o.onDemand);
    // The decode gives back the event that was published.
    EXPECT_EQ(o.encoded, payload);
  }
}

// Malformed and unusual texts, each with the bus decoder's verdict: refusals with its
// message, and how the on-demand reader handles the text itself (`onDemand` false:
// the bus decoder gives the verdict). A text the reader takes never differs.
// `depth` lists, one inside the other.
std::string Lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The rows accepted by the bus decoder alone mark where the on-demand reader is stricter. In
// {"asn":"x","asn":5} it stops at the first value, while the bus decoder judges the last one. It
// reads asn as unsigned and so refuses -0. An unknown number of 30 digits fits none of its number
// types, though it is well formed JSON. After a complete object it also refuses bytes that follow,
// where the bus decoder stops at a NUL.
TEST(SnapshotDecode, MalformedAndEdgeCasesGetTheBusDecodersVerdict) {
  // Three combinations of the two flags make sense: both true, both false, and accepted without
  // onDemand, which means the fallback was used. A row with onDemand alone would already fail
  // inside Compare.
  struct Case {
    const char* name;
    std::string payload;
    bool accepted;  // the bus decoder takes it
    bool onDemand;  // the on-demand reader takes it
    const char* errorPart = "";  // part of the refusal's message
  };
  // A valid device, used in the row with a trailing comma in a list, so that the comma is the only
  // thing wrong with that text.
  const std::string dev = R"({"router_id":"10.0.0.1","hostname":"r1","link_count":2})";
  // 2,000 lists inside one another, far past the nesting bound, where the rows built with Lists
  // stop exactly at it or one beyond.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "[";
  for (int i = 0; i < 2000; ++i) deep += "]";
  // For the nesting rows, a list directly under the event opens at level 2, so 63 lists fill
  // levels 2 to 64 and a 64th would open level 65. In a device the devices list is level 2 and the
  // device level 3, so x starts at level 4 and 61 lists reach level 64. Rows containing NUL bytes
  // pass their length, since a string built from the bare literal would end at the first NUL: 13
  // bytes up to null, two NULs and 9 more make 24. The length must follow any edit of such a text.
  const std::vector<Case> cases = {
      // absent, null and repeated members
      {"empty object", "{}", true, true},
      {"nulls everywhere",
       R"({"type":null,"timestamp":null,"asn":null,"process_id":null,"devices":null,"links":null,"stub_networks":null,)"
       R"("inter_area_routes":null,"lsdb_truncated":null,"topo_hash":null})",
       true, true},
      {"null entries and null records",
       R"({"devices":[null,{"router_id":"a","srv6":null,"sr_capability":null,"area_addresses":[null,"49"],)"
       R"("protocols_supported":[null,204]}],"links":[null]})",
       true, true},
      {"empty records", R"({"devices":[{"srv6":{},"sr_capability":{}}],"links":[{}]})", true, true},
      {"repeated member: the last counts", R"({"area_id":"0.0.0.1","devices":[],"area_id":"0.0.0.2"})", true, true},
      {"repeated member: a later null clears",
       R"({"devices":[{"hostname":"r1","hostname":null}],"devices":[{"hostname":"r2","link_count":3,"hostname":null}]})",
       true, true},
      {"repeated list: a later null", R"({"links":[{"router_a":"a"}],"links":null})", true, true},
      {"repeated member: a bad first one", R"({"asn":"x","asn":5,"devices":[]})", true, false},
      {"repeated member: a bad last one", R"({"asn":5,"asn":"x"})", false, false, "asn"},
      {"escaped keys and values", R"({"are\u0061_id":"0.0.\u0030.9","devices":[{"host\u006eame":"\u00e9\n\"\\\/"}]})", true,
       true},
      {"surrogate pair", R"({"network":"\ud83d\ude00"})", true, true},
      {"escaped NUL", R"({"network":"a\u0000b"})", true, true},
      {"spaces everywhere", " \n{ \"devices\" :\t[ { \"router_id\" : \"a\" } , null ] ,\r\n \"asn\" : 1 }\n ", true, true},
      // unknown members
      {"unknown scalars", R"({"extra":1,"more":"x","flag":true,"none":null,"big":1e300,"neg":-0.5,"devices":[{"x":1}]})", true,
       true},
      {"unknown nested", R"({"extra":{"a":[1,{"b":null}],"c":{}},"devices":[{"x":[[],{"y":[1,2]}]}]})", true, true},
      // nesting: the event is level 1, and nothing may open past level 64
      {"unknown deeply nested", "{\"extra\":" + deep + ",\"asn\":3}", false, false, "JSON nested too deeply"},
      {"unknown member reaching the bound", "{\"extra\":" + Lists(63) + ",\"asn\":3}", true, true},
      {"unknown member one past the bound", "{\"extra\":" + Lists(64) + ",\"asn\":3}", false, false,
       "JSON nested too deeply"},
      {"unknown member of a device reaching the bound", "{\"devices\":[{\"x\":" + Lists(61) + "}]}", true, true},
      {"unknown member of a device one past the bound", "{\"devices\":[{\"x\":" + Lists(62) + "}]}", false, false,
       "JSON nested too deeply"},
      {"unknown with a misspelt literal", R"({"extra":tru,"asn":3})", false, false},
      {"unknown with a leading zero", R"({"devices":[{"x":01}]})", false, false},
      {"unknown with crossed brackets", R"({"extra":[1,2},"asn":3})", false, false},
      {"unknown with an overflowing number", R"({"extra":1e400})", false, false},
      {"unknown with a bad escape", R"({"extra":"\x"})", false, false},
      {"unknown with a missing comma", R"({"extra":[1 2]})", false, false},
      {"unknown text followed by a colon", R"({"extra":"a":"b","devices":[{"router_id":"r"}],"asn":1})", false, false},
      {"unknown number followed by a number", R"({"extra":5 6,"asn":1})", false, false},
      {"unknown null followed by a colon", R"({"devices":[{"x":null:1,"router_id":"r"}]})", false, false},
      {"unknown too large for 64 bits", R"({"extra":123456789012345678901234567890,"asn":1})", true, false},
      {"unknown followed by NUL bytes", std::string("{\"extra\":null\0\0,\"asn\":1}", 24), false, false},
      {"unknown list with a NUL byte", std::string("{\"extra\":[1,\0 2],\"asn\":1}", 25), false, false},
      // The bus decoder stops reading at a NUL byte: what follows the object's end is not looked at.
      {"NUL bytes behind the object", std::string("{\"asn\":1}\0 x", 12), true, false},
      // numbers
      {"widest values", R"({"asn":4294967295,"topo_hash":18446744073709551615,"collector_config_version":-2147483648,)"
                        R"("devices":[{"link_count":2147483647}]})",
       true, true},
      {"negative zero", R"({"asn":-0,"devices":[{"link_count":-0}]})", true, false},
      {"asn too large", R"({"asn":4294967296})", false, false, "asn: 4294967296 is out of range for unsigned 32-bit"},
      {"negative asn", R"({"asn":-1})", false, false, "asn"},
      {"hash too large", R"({"topo_hash":18446744073709551616})", false, false, "topo_hash"},
      {"count too large", R"({"devices":[{"link_count":2147483648}]})", false, false, "devices[0].link_count"},
      {"count too small", R"({"lsdb_lsa_count":-2147483649})", false, false, "lsdb_lsa_count"},
      {"8-bit field too large", R"({"external_routes":[{"metric_type":256}]})", false, false, "external_routes[0].metric_type"},
      {"8-bit map value too large", R"({"devices":[{"srv6":{"capabilities":[{"msds":{"41":256}}]}}]})", false, false,
       "devices[0].srv6.capabilities[0].msds.41"},
      {"16-bit field too large", R"({"devices":[{"srv6":{"end_sids":[{"behavior":65536}]}}]})", false, false, "behavior"},
      {"fraction", R"({"links":[{"cost_a_to_b":1.5}]})", false, false, "links[0].cost_a_to_b: want an integer"},
      {"whole number written as a fraction", R"({"asn":1.0})", false, false, "want an integer"},
      {"exponent", R"({"asn":1e2})", false, false, "want an integer"},
      {"number as text", R"({"asn":"1"})", false, false, "asn: want a number, got string"},
      {"leading zero", R"({"asn":01})", false, false},
      {"plus sign", R"({"asn":+1})", false, false},
      // process ID and time
      {"process ID as a number", R"({"process_id":12})", true, true},
      {"negative process ID", R"({"process_id":-3})", true, true},
      {"process ID whole as a fraction", R"({"process_id":1.0})", true, true},
      {"process ID with an exponent", R"({"process_id":1e2})", true, true},
      {"process ID fraction", R"({"process_id":1.5})", false, false, "process ID must be a whole number"},
      {"process ID beyond any integer", R"({"process_id":2.2e90})", false, false, "process ID must be a whole number"},
      {"process ID a boolean", R"({"process_id":true})", false, false, "process ID must be text or a number"},
      {"process ID a list", R"({"process_id":[1]})", false, false},
      {"time with nanoseconds", R"({"timestamp":"2026-01-02T03:04:05.123456789Z"})", true, true},
      {"time with an offset", R"({"timestamp":"2026-01-02T03:04:05+02:00"})", true, true},
      {"time out of range", R"({"timestamp":"2026-13-01T00:00:00Z"})", false, false, "timestamp"},
      {"time as a number", R"({"timestamp":5})", false, false, "timestamp: want an RFC 3339 time"},
      // types
      {"devices an object", R"({"devices":{}})", false, false, "devices: want a list, got object"},
      {"device a string", R"({"devices":["r1"]})", false, false, "devices[0]: want an object, got string"},
      {"link a list", R"({"links":[[1]]})", false, false, "links[0]"},
      {"flag as text", R"({"devices":[{"is_abr":"true"}]})", false, false, "devices[0].is_abr: want true or false"},
      {"truncation as a number", R"({"lsdb_truncated":1})", false, false, "lsdb_truncated"},
      {"text as a number", R"({"devices":[{"router_id":1}]})", false, false, "devices[0].router_id: want text"},
      {"text as a list", R"({"network":["n"]})", false, false, "network"},
      {"record a list", R"({"devices":[{"sr_capability":[]}]})", false, false, "devices[0].sr_capability"},
      {"record a number", R"({"devices":[{"srv6":5}]})", false, false, "devices[0].srv6"},
      {"nested record text", R"({"devices":[{"srv6":{"locators":[{"end_sids":[{"structure":"x"}]}]}}]})", false, false,
       "structure"},
      {"map a list", R"({"devices":[{"srv6":{"capabilities":[{"msds":[8]}]}}]})", false, false, "msds"},
      {"list of numbers with text", R"({"devices":[{"protocols_supported":[204,"x"]}]})", false, false,
       "devices[0].protocols_supported[1]"},
      // the text itself
      {"not an object", "[1,2]", false, false, "want an object"},
      {"null document", "null", false, false},
      {"a string", R"("x")", false, false},
      {"empty text", "", false, false},
      {"only spaces", "  \n", false, false},
      {"trailing text", "{} x", false, false},
      {"two objects", "{}{}", false, false},
      {"trailing comma in a list", "{\"devices\":[" + dev + ",]}", false, false},
      {"trailing comma in an object", R"({"asn":1,})", false, false},
      {"missing colon", R"({"asn" 1})", false, false},
      {"single quotes", "{'asn':1}", false, false},
      {"unterminated string", R"({"network":"abc})", false, false},
      {"raw control character in a string", std::string("{\"network\":\"a\x01") + "b\"}", false, false},
      {"raw newline in a key", "{\"net\nwork\":\"a\"}", false, false},
      {"bad UTF-8", "{\"network\":\"\xff\"}", false, false},
      {"overlong UTF-8", "{\"network\":\"\xc0\xaf\"}", false, false},
      {"lone high surrogate", R"({"network":"\ud800"})", false, false},
      {"lone low surrogate", R"({"network":"\udc00x"})", false, false},
      {"bad escape", R"({"network":"\q"})", false, false},
      {"short unicode escape", R"({"network":"\u12"})", false, false},
      {"byte-order mark", "\xef\xbb\xbf{\"asn\":7}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Agreement between the decode paths is checked in here; the lines below pin the verdict
    // itself, which would otherwise be free to change as long as the paths changed together.
    const Outcome o = Compare(c.payload);
    EXPECT_EQ(o.accepted, c.accepted) << o.error;
    EXPECT_EQ(o.onDemand, c.onDemand);
    // Looks for a fragment, not the whole message, so the table fixes the path and the reason
    // while the rest of the wording stays free. Compare has already required the full message to
    // be the same on each path.
    if (!c.accepted) {
      EXPECT_NE(o.error.find(c.errorPart), std::string::npos) << o.error;
    }
  }
}

// A snapshot cut short anywhere, or with one byte changed anywhere, is never taken as
// something the bus decoder would not take, and every change it takes decodes alike.
TEST(SnapshotDecode, CutAndAlteredTextsNeverDiffer) {
  // A small event with records of each kind, so that every cut and change stays cheap.
  bus::TopologySnapshotEvent ev = EveryField();
  // Refers to the first device inside the event. Shrinking the device list to one entry below
  // keeps that element in place, so the reference stays valid.
  auto& d = (*ev.Devices)[0];
  // The entries that are kept are the filled ones; the shorter forms behind them are dropped. The
  // text's length decides the running time, since each byte costs one cut and up to four changes,
  // each with six decode calls over the text.
  d.SRv6->Capabilities->resize(1);
  d.SRv6->Locators->resize(1);
  ev.Devices->resize(1);
  const std::string payload = bus::EncodeJSON(ev);
  size_t refusedCuts = 0;
  // Starts with the empty text and stops one byte short of the whole, so each pass handles a
  // proper prefix and the intact snapshot is left out.
  for (size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    const Outcome o = Compare(payload.substr(0, n));
    if (!o.accepted) ++refusedCuts;
  }
  EXPECT_EQ(refusedCuts, payload.size());  // no proper prefix of an object is a document
  // Guards the loop against proving nothing: if every altered text were refused by the on-demand
  // reader, its events would not be compared even once.
  size_t takenChanges = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    // Each character strikes at a different rule. A zero alters numbers: 4294967295 becomes
    // 4094967295, which is still read, or 0294967295, which is refused for its leading zero. A
    // quote ends a string early or opens a new one, and the two closing brackets upset the
    // nesting. Any of them inside a key can turn a known member into an unknown one, which sends
    // its value through the check for passed-over members.
    for (char c : {'0', '"', '}', ']'}) {
      // Replacing a byte by itself gives the unaltered snapshot, which would count as a taken
      // change and defeat the check at the end.
      if (payload[i] == c) continue;
      std::string changed = payload;
      changed[i] = c;
      SCOPED_TRACE("byte " + std::to_string(i) + " to " + std::string(1, c));
      const Outcome o = Compare(changed);
      if (o.onDemand) ++takenChanges;
    }
  }
  EXPECT_GT(takenChanges, 0u);  // digits and letters inside values: still snapshots
}

}  // namespace
}  // namespace lantix::engine
