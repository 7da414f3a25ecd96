/*
 * Pins the JSON form of the topology payloads in both directions. Hand-built events are encoded
 * and compared with the files under testdata/payloads, and the same files are decoded and
 * re-encoded through the codecs that RegisterTopologyPayloads puts in a list. The other tests use
 * inline JSON to fix the finer rules: which zero values are left out, null against empty lists,
 * error paths, and the order SortSRv6 gives. Each test builds its own events and codecs, so none
 * depends on another having run first. A change to a payload's encoding has to be made in its
 * golden file and in the literals here together.
 */
#include "internal/bus/payloads_topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "internal/bus/json.h"
#include "internal/bus/payload_registry.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus {
namespace {

using namespace std::chrono_literals;

// The name is the file's stem, and the codec test passes codec.name, so a golden file must be
// called exactly what its codec is called. A missing file records a failure and yields an empty
// string, so the caller's comparison fails as well.
std::string ReadGolden(const std::string& name) {
  // Binary mode stops line endings being translated. The comparisons are byte for byte, so even a
  // trailing newline in the file would count as a difference.
  std::ifstream in(testutil::SourceDir() + "/testdata/payloads/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file for " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one. A bad literal is reported here and the test goes on with a default
// Time.
Time At(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// Filled by position. The first value is LocatorBlock, which the decode test below reads back as
// 32.
SRv6StructureEvent Structure() { return {32, 16, 16, 0}; }

// The three devices are graded: the first has nearly everything set, the second has SRv6 and
// SRCapability present but empty, and the third has neither. Between them they put the present,
// empty and absent forms in one golden file. The decode test reads devices by index, so their
// order matters.
TopologySnapshotEvent GoldenSnapshot() {
  TopologySnapshotEvent ev;
  ev.Type = std::string(kTopologySnapshotType);
  ev.Timestamp = At("2026-03-14T09:26:53.5Z");
  ev.CollectorID = "isis-core-1";
  ev.CollectorConfigVersion = 7;
  ev.CollectorRouterID = "10.0.0.1";
  ev.Network = "lab";
  // Above 2147483647, the largest signed 32-bit value, so the AS number has to stay unsigned all
  // the way through.
  ev.ASN = 4200000001u;
  ev.Domain = "core";
  ev.Protocol = "isis";
  ev.ProcessID = "1";
  ev.AddressFamily = "ipv6";
  ev.AreaID = "level-2";

  SRv6DeviceEvent srv6;
  SRv6NodeSIDEvent end_sid;
  end_sid.SID = "fc00:0:1::";
  end_sid.Behavior = 48;
  end_sid.Structure = Structure();
  end_sid.MTID = 2;
  srv6.EndSIDs = {end_sid};
  // Assigning a vector makes the list present, even when it is empty; a list never assigned is
  // encoded as null. The map is keyed by text, and its sorted order decides the order of the keys
  // in the output.
  srv6.Capabilities = std::vector<SRv6CapabilityEvent>{
      {"10.0.0.1", 16384, std::vector<int>{0, 128}, std::map<std::string, uint8_t>{{"41", 10}, {"42", 6}, {"44", 4}, {"45", 8}}}};
  // The two locators differ where absence matters. This one has prefix flags and two SIDs, one
  // with a structure and one without; the next has no prefix flags and a SID list that is present
  // but empty.
  SRv6LocatorEvent loc1{"fc00:0:1::/48", 2, 0, 10, 0, uint8_t{128},
                        std::vector<SRv6SIDEvent>{{"fc00:0:1::", 48, 0, Structure()}, {"fc00:0:1:1::", 52, 0, std::nullopt}}};
  // The metric 4294967295 is the largest unsigned 32-bit value.
  SRv6LocatorEvent loc2{"fc00:0:2::/48", 2, 128, 4294967295u, 128, std::nullopt, std::vector<SRv6SIDEvent>{}};
  srv6.Locators = std::vector<SRv6LocatorEvent>{loc1, loc2};
  SRv6AdjacencyEvent adj1;
  adj1.SID = "fc00:0:1:e000::";
  adj1.Behavior = 57;
  adj1.Structure = Structure();
  adj1.NeighborID = "1921.6800.1002";
  adj1.LocalInterfaceID = 3;
  adj1.MTID = 2;
  // Leaves LocalInterfaceID and Structure unset, unlike adj1. The decode test checks that the
  // missing interface comes back as absent and not as 0.
  SRv6AdjacencyEvent adj2;
  adj2.SID = "fc00:0:1:e001::";
  adj2.Behavior = 57;
  adj2.Flags = 32;
  adj2.NeighborID = "1921.6800.1003";
  adj2.MTID = 2;
  adj2.Weight = 1;
  adj2.LAN = true;
  srv6.Adjacencies = std::vector<SRv6AdjacencyEvent>{adj1, adj2};
  srv6.InvalidAdvertisements = 1;

  SnapshotDevice d1;
  d1.RouterID = "10.0.0.1";
  d1.SystemID = "1921.6800.1001";
  d1.Hostname = "core-1";
  d1.Flags = "L1L2";
  d1.IsABR = true;
  d1.IsISISL1L2 = true;
  d1.IsASBR = true;
  d1.Links = 2;
  d1.NoTransit = true;
  d1.ManagementIP = "192.0.2.1";
  d1.ManagementIPSource = "loopback";
  d1.AreaAddresses = {"49.0001", "49.0002"};
  d1.ProtocolsSupported = {204, 142};
  d1.SRv6 = srv6;
  d1.SRCapability = SRCapabilityEvent{{{16000, 8000}}, {{15000, 1000}}, uint8_t{10}};
  d1.SRPrefixSIDs = {{"10.0.0.1/32", 1, 0, 64}};
  d1.SRAdjSIDs = {{"1921.6800.1002", 24001, 48, 0}};

  SnapshotDevice d2;
  d2.RouterID = "10.0.0.2";
  d2.SystemID = "1921.6800.1002";
  d2.Links = 1;
  // Present but default: SRv6 is written as an object with null lists and a zero counter, and
  // SRCapability as {}. The third device leaves SRv6 unset, so its key does not appear at all.
  d2.SRv6 = SRv6DeviceEvent{};
  d2.SRCapability = SRCapabilityEvent{};

  SnapshotDevice d3;
  d3.RouterID = "10.0.0.3";
  d3.Isolated = true;

  ev.Devices = std::vector<SnapshotDevice>{d1, d2, d3};
  // The second link has an empty state and an empty last member. The state is still written as "",
  // while the last member is dropped when empty.
  ev.Links = std::vector<SnapshotLink>{
      {"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", "10.0.12.0/30"},
      {"10.0.0.1", "10.0.0.3", 0, 0, "transit", "", ""}};
  ev.StubNets = std::vector<SnapshotStub>{{"10.0.0.1/32", "10.0.0.1", 0}};
  ev.InterAreaRoutes = {{"172.16.0.0/16", "10.0.0.1", 30}};
  ev.ASBREntries = {{"10.0.0.9", "10.0.0.1", 40}};
  // The second route's last three values are empty, zero and false, and are left out of its
  // encoding. The first route sets all of them, so both forms are covered.
  ev.ExternalRoutes = {{"0.0.0.0/0", "10.0.0.9", 2, 1, "192.0.2.254", 100, true},
                       {"198.51.100.0/24", "10.0.0.9", 1, 20, "", 0, false}};
  ev.Interfaces = {{"10.0.0.1", "10.0.12.1", "255.255.255.252", "10.0.0.2", "1921.6800.1002", 10, "point-to-point", 3,
                    "10.0.12.0/30"},
                   {"10.0.0.2", "10.0.12.2", "", "", "", 20, "point-to-point", 0, ""}};
  // Set on purpose: false is written as a key, while an unset optional leaves the key out.
  ev.LSDBTruncated = false;
  ev.LSDBLSACount = 42;
  // The largest unsigned 64-bit value, 2^64 - 1. Going through a signed integer or a double would
  // not preserve it.
  ev.TopoHash = 18446744073709551615ull;
  return ev;
}

// Covers encoding only, from values set in code, so a mistake that the encoder and decoder share
// cannot cancel itself out as it could in a round trip.
TEST(TopologyPayloads, EncodesHandBuiltValuesAsTheGoldenFiles) {
  // Both sequence numbers lie just above 2^31 (2147483654 is 2^31 + 6), so they would turn
  // negative in a signed 32-bit field.
  LSAUpdateEvent lsa{std::string(kLSAUpdateType), At("2026-03-14T09:26:53Z"), "ospf-edge-1", "0.0.0.0", "update", 1,
                     "10.0.0.2", "10.0.0.2", 2147483654u, 2147483653u, 1, 47872, 34};
  LSPUpdateEvent lsp;
  lsp.Type = std::string(kLSPUpdateType);
  // Nine fractional digits need full nanosecond precision. The snapshot uses a single digit and
  // the LSA none, so three lengths of fraction are covered.
  lsp.Timestamp = At("2026-03-14T09:26:53.123456789Z");
  lsp.CollectorID = "isis-core-1";
  lsp.AreaID = "level-1:49.0001";
  lsp.Action = "install";
  lsp.LSPID = "1921.6800.1002.00-00";
  lsp.SeqNumber = 17;
  lsp.OldSeqNumber = 16;
  lsp.Checksum = 51966;
  lsp.Lifetime = 1199;
  lsp.ATTBits = 1;
  lsp.ISType = 3;
  lsp.Level = 1;
  lsp.Hostname = "core-2";
  lsp.Network = "lab";
  lsp.ASN = 65000;
  lsp.Domain = "core";
  lsp.Protocol = "isis";
  lsp.ProcessID = "core";
  AdjacencyStateEvent adj{std::string(kAdjacencyStateType), At("2026-03-14T09:26:53Z"), "ospf-edge-1", "0.0.0.1",
                          "10.0.0.2", "10.0.0.1", "Loading", "Full"};
  AreaHeartbeatEvent hb{std::string(kAreaHeartbeatType), At("2026-03-14T09:27:00Z"), "isis-core-1", "lab", 65000,
                        "core", "isis", "1", "multi", std::vector<std::string>{"level-1:49.0001", "level-2"}};
  AreaHealthEvent health{std::string(kAreaHealthType), At("2026-03-14T09:27:00.25Z"), "snmp-isis-1", "lab", 65000,
                         "core", "isis", "1", "multi", "level-2", "truncated", "lsdb_incomplete", true, 118};

  // EXPECT, not ASSERT, so one run reports every payload type that differs.
  EXPECT_EQ(EncodeJSON(GoldenSnapshot()), ReadGolden("TopologySnapshotEvent"));
  EXPECT_EQ(EncodeJSON(lsa), ReadGolden("LSAUpdateEvent"));
  EXPECT_EQ(EncodeJSON(lsp), ReadGolden("LSPUpdateEvent"));
  EXPECT_EQ(EncodeJSON(adj), ReadGolden("AdjacencyStateEvent"));
  EXPECT_EQ(EncodeJSON(hb), ReadGolden("AreaHeartbeatEvent"));
  EXPECT_EQ(EncodeJSON(health), ReadGolden("AreaHealthEvent"));
}

// Equal bytes after decoding and encoding mean that key order, omissions and number formatting all
// match the file, not just the values.
TEST(TopologyPayloads, GoldenFilesDecodeAndReencodeByteForByte) {
  std::vector<PayloadCodec> codecs;
  RegisterTopologyPayloads(codecs);
  std::vector<std::string> names;
  for (const auto& codec : codecs) names.push_back(codec.name);
  // Fixes both the names and the order of registration. A newly registered payload needs an entry
  // here and a golden file of the same name, because the loop below opens one for each codec.
  EXPECT_EQ(names, (std::vector<std::string>{"TopologySnapshotEvent", "LSAUpdateEvent", "LSPUpdateEvent",
                                             "AdjacencyStateEvent", "AreaHeartbeatEvent", "AreaHealthEvent"}));
  for (const auto& codec : codecs) {
    std::string golden = ReadGolden(codec.name);
    auto out = codec.reencode(golden);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(out.has_value()) << codec.name << ": " << out.error().message();
    EXPECT_EQ(*out, golden) << codec.name;
  }
  // The decoded snapshot holds what was hand-built, not just the same bytes.
  auto decoded = DecodeJSON<TopologySnapshotEvent>(ReadGolden("TopologySnapshotEvent"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->TopoHash, 18446744073709551615ull);
  EXPECT_EQ(decoded->ASN, 4200000001u);
  // The lines below index devices 0 to 2, so a wrong count has to end the test first.
  ASSERT_EQ(decoded->Devices->size(), 3u);
  const auto& srv6 = *(*decoded->Devices)[0].SRv6;
  EXPECT_EQ(srv6.Adjacencies->at(1).NeighborID, "1921.6800.1003");
  EXPECT_EQ(srv6.Adjacencies->at(1).SID, "fc00:0:1:e001::");
  EXPECT_FALSE(srv6.Adjacencies->at(1).LocalInterfaceID.has_value());
  EXPECT_EQ(srv6.Locators->at(0).EndSIDs->at(0).Structure->LocatorBlock, 32);
  EXPECT_FALSE((*decoded->Devices)[1].SRCapability->NodeMSD.has_value());
  EXPECT_FALSE((*decoded->Devices)[2].SRv6.has_value());
  // Compared as an optional, so an absent value would fail here; a plain test for false could not
  // tell the two apart.
  EXPECT_EQ(decoded->LSDBTruncated, std::optional<bool>(false));
}

// Zero values: what is left out, what stays, and what becomes null.
TEST(TopologyPayloads, OmissionOfEmptyValues) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  SRv6LocatorEvent locator;
  locator.PrefixFlags = 0;  // set to zero is still written: the rule is "omitted when absent"
  SRv6AdjacencyEvent adjacency;
  // The interface is an optional too, so 0 counts as a value and is written as
  // "local_interface_id":0.
  adjacency.LocalInterfaceID = 0;
  SRv6SIDEvent sid;
  // A structure that is present but all zero is written with its four zero members, while the
  // default SID above it in the table has no "structure" key.
  sid.Structure = SRv6StructureEvent{};
  // Each row is a default-built value unless its name says otherwise. Plain members differ by
  // field: a link's costs stay as 0, for example, while an interface loses its mask and neighbor.
  // Neighboring raw strings join into one literal, so the split between lines adds nothing to the
  // expected text.
  const Case cases[] = {
      {"snapshot", EncodeJSON(TopologySnapshotEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","network":"","asn":0,"domain":"",)"
       R"("protocol":"","process_id":"","address_family":"","area_id":"","devices":null,"links":null,)"
       R"("stub_networks":null})"},
      {"device", EncodeJSON(SnapshotDevice{}),
       R"({"router_id":"","flags":"","is_abr":false,"is_ospf_abr":false,"is_isis_l1l2":false,"is_asbr":false,)"
       R"("link_count":0,"isolated":false})"},
      {"link", EncodeJSON(SnapshotLink{}),
       R"({"router_a":"","router_b":"","cost_a_to_b":0,"cost_b_to_a":0,"type":"","state":""})"},
      {"external route", EncodeJSON(SnapshotExternalRoute{}),
       R"({"network":"","adv_router":"","metric_type":0,"metric":0})"},
      {"interface", EncodeJSON(SnapshotInterface{}), R"({"router_id":"","ip_address":"","cost":0,"link_type":""})"},
      {"sr capability", EncodeJSON(SRCapabilityEvent{}), R"({})"},
      {"srv6 device", EncodeJSON(SRv6DeviceEvent{}),
       R"({"capabilities":null,"locators":null,"adjacencies":null,"invalid_advertisements":0})"},
      {"srv6 capability", EncodeJSON(SRv6CapabilityEvent{}), R"({"router_id":"","flags":0,"algorithms":null,"msds":null})"},
      {"srv6 locator", EncodeJSON(SRv6LocatorEvent{}),
       R"({"prefix":"","mtid":0,"algorithm":0,"metric":0,"flags":0,"end_sids":null})"},
      {"srv6 locator, prefix flags 0", EncodeJSON(locator),
       R"({"prefix":"","mtid":0,"algorithm":0,"metric":0,"flags":0,"prefix_flags":0,"end_sids":null})"},
      {"srv6 sid", EncodeJSON(SRv6SIDEvent{}), R"({"sid":"","behavior":0,"flags":0})"},
      {"srv6 sid, zero structure", EncodeJSON(sid),
       R"({"sid":"","behavior":0,"flags":0,"structure":{"locator_block":0,"locator_node":0,"function":0,"argument":0}})"},
      {"srv6 adjacency, interface 0", EncodeJSON(adjacency),
       R"({"sid":"","behavior":0,"flags":0,"neighbor_id":"","local_interface_id":0,"mtid":0,"algorithm":0,"weight":0,)"
       R"("lan":false})"},
      {"srv6 node sid", EncodeJSON(SRv6NodeSIDEvent{}), R"({"sid":"","behavior":0,"flags":0,"mtid":0,"algorithm":0})"},
      {"lsa", EncodeJSON(LSAUpdateEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","area_id":"","action":"","lsa_type":0,)"
       R"("lsid":"","adv_router":"","seq_number":0,"ls_age":0})"},
      {"lsp", EncodeJSON(LSPUpdateEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","area_id":"","action":"","lsp_id":"",)"
       R"("seq_number":0,"remaining_lifetime":0,"overload":false,"level":0,"network":"","asn":0,"domain":"",)"
       R"("protocol":"","process_id":""})"},
      {"adjacency", EncodeJSON(AdjacencyStateEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","area_id":"","neighbor_router_id":"",)"
       R"("old_state":"","new_state":""})"},
      {"heartbeat", EncodeJSON(AreaHeartbeatEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","network":"","asn":0,"domain":"",)"
       R"("protocol":"","process_id":"","address_family":"","areas":null})"},
      {"health", EncodeJSON(AreaHealthEvent{}),
       R"({"type":"","timestamp":"1970-01-01T00:00:00Z","collector_id":"","network":"","asn":0,"domain":"",)"
       R"("protocol":"","process_id":"","address_family":"","area":"","verification_state":"","reason_code":""})"},
  };
  // got is a std::string, so this compares text and not pointers. The row name in the message
  // tells which type changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A list has two empty states that readers can tell apart: never set is null, set but empty is [].
// Both must survive encoding and decoding.
TEST(TopologyPayloads, ListNeverSetIsNullAndEmptyListIsEmpty) {
  TopologySnapshotEvent ev;
  ev.Devices = std::vector<SnapshotDevice>{};
  ev.StubNets = std::vector<SnapshotStub>{};
  ev.InterAreaRoutes = {};  // omitted whether empty or not
  std::string text = EncodeJSON(ev);
  // The closing brace is part of the search. With it directly after "stub_networks":[], the
  // assigned but empty InterAreaRoutes cannot have been written after that key.
  EXPECT_NE(text.find(R"("devices":[],"links":null,"stub_networks":[]})"), std::string::npos) << text;

  struct Case {
    const char* json;
    bool has_devices;
  };
  // An explicit null and a missing key both decode to an unset list; only [] makes it present.
  const Case cases[] = {
      {R"({"devices":null})", false},
      {R"({})", false},
      {R"({"devices":[]})", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSON<TopologySnapshotEvent>(c.json);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(got->Devices.has_value(), c.has_devices) << c.json;
    // Guards the dereference, as two of the three rows leave the list unset.
    if (got->Devices) {
      EXPECT_TRUE(got->Devices->empty());
    }
  }

  // The same holds inside SRv6 records and the heartbeat's area list.
  auto hb = DecodeJSON<AreaHeartbeatEvent>(R"({"areas":[]})");
  ASSERT_TRUE(hb.has_value());
  // Encoding again shows that the empty list was kept as [] and did not turn into null.
  EXPECT_NE(EncodeJSON(*hb).find(R"("areas":[])"), std::string::npos);
  auto cap = DecodeJSON<SRv6CapabilityEvent>(R"({"algorithms":[],"msds":{}})");
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(EncodeJSON(*cap), R"({"router_id":"","flags":0,"algorithms":[],"msds":{}})");
}

TEST(TopologyPayloads, OptionalFlagsAndCountersRoundTrip) {
  struct Case {
    std::optional<bool> truncated;
    int count;
    uint64_t hash;
    const char* tail;  // end of the snapshot encoding
  };
  // The flag and the numbers follow different rules: false is written because the flag is
  // optional, while a count or hash of 0 is dropped. The row {true, 9, 0} therefore ends with the
  // flag and the count and has no "topo_hash".
  const Case cases[] = {
      {std::nullopt, 0, 0, R"("stub_networks":null})"},
      {false, 0, 0, R"("stub_networks":null,"lsdb_truncated":false})"},
      {true, 9, 0, R"("stub_networks":null,"lsdb_truncated":true,"lsdb_lsa_count":9})"},
      {std::nullopt, 0, 1, R"("stub_networks":null,"topo_hash":1})"},
  };
  for (const auto& c : cases) {
    TopologySnapshotEvent ev;
    ev.LSDBTruncated = c.truncated;
    ev.LSDBLSACount = c.count;
    ev.TopoHash = c.hash;
    std::string text = EncodeJSON(ev);
    // Matching the end of the text works because these three keys are the last in the snapshot
    // encoding. It also proves that nothing else follows them.
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
    auto back = DecodeJSON<TopologySnapshotEvent>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Compares optionals, so an unset flag must come back unset and not as false.
    EXPECT_EQ(back->LSDBTruncated, c.truncated) << text;
    EXPECT_EQ(back->LSDBLSACount, c.count);
    EXPECT_EQ(back->TopoHash, c.hash);

    // The health event carries the same optional flag and must keep its three states as well.
    AreaHealthEvent health;
    health.LSDBTruncated = c.truncated;
    auto health_back = DecodeJSON<AreaHealthEvent>(EncodeJSON(health));
    ASSERT_TRUE(health_back.has_value());
    EXPECT_EQ(health_back->LSDBTruncated, c.truncated);
  }

  // Only the header fields the collectors leave unset disappear.
  TopologySnapshotEvent ev;
  ev.CollectorConfigVersion = 3;
  ev.CollectorRouterID = "10.0.0.1";
  // Both members are missing from the default encoding. The search also fixes their place,
  // directly after "collector_id".
  EXPECT_NE(EncodeJSON(ev).find(R"("collector_id":"","collector_config_version":3,"collector_router_id":"10.0.0.1",)"),
            std::string::npos);
}

// On snapshots, heartbeats and health events the process ID accepts a JSON string or number and
// holds it as text. On LSP updates it is a plain string, so a number is refused.
TEST(TopologyPayloads, ProcessIDReadsTextOrNumberExceptOnLSPUpdates) {
  auto snap = DecodeJSON<TopologySnapshotEvent>(R"({"process_id":7})");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->ProcessID.String(), "7");
  // The number is normalized: 7 comes in and "7" goes out, so such input does not re-encode to the
  // same bytes.
  EXPECT_NE(EncodeJSON(*snap).find(R"("process_id":"7")"), std::string::npos);

  auto hb = DecodeJSON<AreaHeartbeatEvent>(R"({"process_id":"core"})");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->ProcessID.String(), "core");
  auto health = DecodeJSON<AreaHealthEvent>(R"({"process_id":12})");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->ProcessID.String(), "12");

  auto lsp = DecodeJSON<LSPUpdateEvent>(R"({"process_id":"1"})");
  ASSERT_TRUE(lsp.has_value());
  EXPECT_EQ(lsp->ProcessID, "1");
  // The same digit without quotes; only the JSON type differs from the accepted case above.
  auto lsp_number = DecodeJSON<LSPUpdateEvent>(R"({"process_id":1})");
  ASSERT_FALSE(lsp_number.has_value());
  EXPECT_EQ(lsp_number.error().code(), Code::kInvalid);
}

// Input order is not kept: 45, 41, 44 comes out as 41, 44, 45. All the keys have two digits, so
// text order and numeric order agree here.
TEST(TopologyPayloads, MSDKeysComeOutInAscendingOrder) {
  auto cap = DecodeJSON<SRv6CapabilityEvent>(R"({"router_id":"r","flags":1,"algorithms":[0],"msds":{"45":8,"41":10,"44":4}})");
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(EncodeJSON(*cap), R"({"router_id":"r","flags":1,"algorithms":[0],"msds":{"41":10,"44":4,"45":8}})");
}

TEST(TopologyPayloads, BadInputIsAnInvalidErrorNamingTheValue) {
  struct Case {
    const char* payload;  // which type decodes it
    const char* json;
    const char* where;  // the path the message must name ("" when there is none)
  };
  // Several rows sit one past a limit: 4294967296 is 2^32 for the AS number, 65536 is 2^16 for
  // ls_age and 256 is 2^8 for lsa_type. Others give the wrong JSON type, or put the bad value deep
  // inside lists and maps to check how the path is built up. Truncated text and a wrong top-level
  // value have no path to name.
  const Case cases[] = {
      {"TopologySnapshotEvent", R"({"type":"topology.snapshot","devices":[{"router_id":"1)", ""},
      {"TopologySnapshotEvent", R"([1,2])", ""},
      {"TopologySnapshotEvent", R"(null)", ""},
      {"TopologySnapshotEvent", R"({"asn":-1})", "asn"},
      {"TopologySnapshotEvent", R"({"asn":4294967296})", "asn"},
      {"TopologySnapshotEvent", R"({"asn":"65000"})", "asn"},
      {"TopologySnapshotEvent", R"({"topo_hash":-1})", "topo_hash"},
      {"TopologySnapshotEvent", R"({"topo_hash":1.5})", "topo_hash"},
      {"TopologySnapshotEvent", R"({"timestamp":"yesterday"})", "timestamp"},
      {"TopologySnapshotEvent", R"({"timestamp":1700000000})", "timestamp"},
      {"TopologySnapshotEvent", R"({"process_id":true})", "process_id"},
      {"TopologySnapshotEvent", R"({"devices":{}})", "devices"},
      {"TopologySnapshotEvent", R"({"devices":[1]})", "devices[0]"},
      {"TopologySnapshotEvent", R"({"devices":[{},{"link_count":"2"}]})", "devices[1].link_count"},
      {"TopologySnapshotEvent", R"({"devices":[{"is_abr":"yes"}]})", "devices[0].is_abr"},
      {"TopologySnapshotEvent", R"({"lsdb_truncated":1})", "lsdb_truncated"},
      {"TopologySnapshotEvent", R"({"external_routes":[{"metric_type":256}]})", "external_routes[0].metric_type"},
      {"TopologySnapshotEvent", R"({"devices":[{"srv6":{"capabilities":[{"msds":{"41":300}}]}}]})",
       "devices[0].srv6.capabilities[0].msds.41"},
      {"TopologySnapshotEvent", R"({"devices":[{"srv6":{"locators":[{"end_sids":[{"structure":[]}]}]}}]})",
       "devices[0].srv6.locators[0].end_sids[0].structure"},
      {"TopologySnapshotEvent", R"({"devices":[{"sr_capability":{"node_msd":-1}}]})", "devices[0].sr_capability.node_msd"},
      {"LSAUpdateEvent", R"({"lsa_type":256})", "lsa_type"},
      {"LSAUpdateEvent", R"({"ls_age":65536})", "ls_age"},
      {"LSAUpdateEvent", R"({"seq_number":2.5})", "seq_number"},
      {"LSPUpdateEvent", R"({"overload":"false"})", "overload"},
      {"LSPUpdateEvent", R"({"level":"2"})", "level"},
      {"AdjacencyStateEvent", R"({"new_state":4})", "new_state"},
      {"AreaHeartbeatEvent", R"({"areas":"0.0.0.0"})", "areas"},
      {"AreaHeartbeatEvent", R"({"areas":["0.0.0.0",1]})", "areas[1]"},
      {"AreaHealthEvent", R"({"lsdb_lsa_count":true})", "lsdb_lsa_count"},
      {"AreaHealthEvent", R"({"type":"area.health",)", ""},
  };
  std::vector<PayloadCodec> codecs;
  RegisterTopologyPayloads(codecs);
  for (const auto& c : cases) {
    // Codecs are found by name, so the table can mix payload types and still go through the same
    // reencode entry point as the golden test.
    const PayloadCodec* codec = nullptr;
    for (const auto& candidate : codecs) {
      if (candidate.name == c.payload) codec = &candidate;
    }
    ASSERT_NE(codec, nullptr) << c.payload;
    auto got = codec->reencode(c.json);
    // The dereference in the message is evaluated only when the assertion fails, which is exactly
    // when got holds a value.
    ASSERT_FALSE(got.has_value()) << c.payload << " accepted " << c.json << " as " << *got;
    EXPECT_EQ(got.error().code(), Code::kInvalid) << c.json;
    // An empty string begins with its terminating zero, so this skips the path check for rows that
    // have none.
    if (*c.where) {
      // The added ": " makes the end of the path exact: a message naming "devices[0].is_abr" would
      // not satisfy a row that expects "devices[0]".
      EXPECT_NE(got.error().message().find(std::string(c.where) + ": "), std::string::npos)
          << c.json << " gave " << got.error().message();
    }
  }
}

TEST(TopologyPayloads, UnknownKeysAreIgnored) {
  // The unknown key holds a nested object and stands before a known one, so the decoder has to
  // skip the whole value and still read new_state.
  auto got = DecodeJSON<AdjacencyStateEvent>(R"({"type":"adjacency.state","extra":{"a":[1]},"new_state":"Full"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->NewState, "Full");
  EXPECT_EQ(EncodeJSON(*got).find("extra"), std::string::npos);
}

TEST(TopologyPayloads, SortSRv6OrdersByEncodedBytes) {
  auto node = [](std::string sid, uint16_t mtid) {
    SRv6NodeSIDEvent n;
    n.SID = std::move(sid);
    n.MTID = mtid;
    return n;
  };
  // Byte order, not numeric: "fc00::10" sorts before "fc00::2"; equal SIDs fall back
  // to the later fields of the encoding.
  std::vector<SRv6NodeSIDEvent> nodes = {node("fc00::2", 0), node("fc00::10", 2), node("fc00::10", 0),
                                         node("fc00::1", 0)};
  // "fc00::1" comes before "fc00::10" because the comparison reaches its closing quote (0x22)
  // where the other has "0" (0x30). The two equal SIDs are then ordered by mtid, 0 before 2.
  SortSRv6(nodes);
  std::vector<std::pair<std::string, uint16_t>> got;
  for (const auto& n : nodes) got.emplace_back(n.SID, n.MTID);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint16_t>>{
                     {"fc00::1", 0}, {"fc00::10", 0}, {"fc00::10", 2}, {"fc00::2", 0}}));

  // Adjacencies that differ only after the inline SID fields.
  SRv6AdjacencyEvent a, b;
  // With the SIDs equal and the rest at defaults, only the neighbor ID is left to decide, so b has
  // to move in front of a.
  a.SID = b.SID = "fc00:0:1:e000::";
  a.NeighborID = "1921.6800.1003";
  b.NeighborID = "1921.6800.1002";
  std::vector<SRv6AdjacencyEvent> adjs = {a, b};
  SortSRv6(adjs);
  EXPECT_EQ(adjs[0].NeighborID, "1921.6800.1002");

  // Lists shorter than two are left as they are.
  std::vector<SRv6LocatorEvent> none;
  SortSRv6(none);
  EXPECT_TRUE(none.empty());
  // A single element must come through unchanged; the size is asserted before the element is read.
  std::vector<SRv6SIDEvent> one = {{"fc00::9", 1, 2, std::nullopt}};
  SortSRv6(one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].SID, "fc00::9");

  // Given in reverse order. The lists are absent in both, so the router ID alone settles the
  // result.
  std::vector<SRv6CapabilityEvent> caps = {{"10.0.0.2", 0, std::nullopt, std::nullopt},
                                           {"10.0.0.1", 0, std::nullopt, std::nullopt}};
  SortSRv6(caps);
  EXPECT_EQ(caps[0].RouterID, "10.0.0.1");
}

}  // namespace
}  // namespace lantix::bus
