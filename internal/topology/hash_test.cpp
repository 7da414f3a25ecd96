/*
 * Pins the topology hash to fixed values and checks what it depends on. Expected lines are written
 * out as text and hashed by a small separate FNV-1a function, so the tests do not lean on the code
 * they check. Golden values hold whole topologies in place, single-line cases fix the formats, and
 * the remaining tests change one thing at a time to show what must and must not alter the result.
 * Several tests share the topologies of the fixture header, so a change there can also move the
 * golden values.
 */
#include "internal/topology/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "internal/bus/json.h"
#include "internal/topology/topology_fixtures_test_support.h"

namespace lantix::topology {
namespace {

// The golden values below were computed by hand from the line texts written next to
// them (FNV-1a 64 of each line, summed modulo 2^64), independently of this code.

// FNV-1a 64 of one line, to state expected lines as text.
uint64_t LineHash(std::string_view line) {
  // Starts from the FNV offset basis and for each byte does the xor before the multiplication; the
  // other way round would be FNV-1, with different values. The bytes are read as unsigned char, so
  // a value above 127 is not sign-extended into the upper bits.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : line) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Anchors the helper itself before other tests rely on it. The number is the same as in the
// "device example" case below, so the helper and HashTopology are held to one value.
TEST(HashTopology, LineHashMatchesHandComputedValue) {
  EXPECT_EQ(LineHash("D1.1.1.11.1.1.1router_idfalsefalsefalsefalse2falsefalse"), 9313639019521362106ULL);
}

TEST(HashTopology, GoldenValues) {
  Topology example;
  example.Devices.push_back({.RouterID = "1.1.1.1", .Links = 2, .ManagementIP = "1.1.1.1",
                             .ManagementIPSource = "router_id"});

  Topology null_srv6;
  // The key exists but holds no record, which must still add a line and not be skipped.
  null_srv6.SRv6["0000.0000.0002"] = std::nullopt;

  // Each expected value is the sum of the hashes of the lines listed above its case. If one
  // changes, the hash contract has changed, and values already stored elsewhere no longer match;
  // updating the number here does not repair that.
  struct Case {
    const char* name;
    Topology topology;
    uint64_t want;
  } cases[] = {
      // D1.1.1.11.1.1.1router_idfalsefalsefalsefalse2falsefalse
      {"device example", example, 9313639019521362106ULL},
      // D10.0.0.110.0.0.1router_idtruefalsetruefalse2falsefalse
      // D10.0.0.2r2Bfalsefalsefalsetrue1falsetrue
      // L10.0.0.110.0.0.21020point-to-pointup
      // S192.168.1.0/2410.0.0.11
      // I172.16.0.0/1610.0.0.130
      // A10.0.0.910.0.0.140
      // E0.0.0.0/010.0.0.22200false
      // F10.0.0.110.1.1.1255.255.255.25210.0.0.210point-to-point
      {"ospf area", testing::OSPFTopology(), 16948513618426336228ULL},
      // D198.18.0.10000.0000.0001p1falsetruefalsefalse1falsefalse
      // SRv6:0000.0000.0001:<kSRv6RecordJSON>
      // SRv6:0000.0000.0002:null
      // SRv6:0000.0000.0003:{"capabilities":null,"locators":null,"adjacencies":null,"invalid_advertisements":0}
      {"isis level with srv6", testing::ISISTopology(), 1250634012363339046ULL},
      // SRv6:0000.0000.0002:null
      {"null srv6 record", null_srv6, 13586157872116525015ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashTopology(c.topology), c.want) << c.name;
  }
}

// The SRv6 line hashes the bus encoding of the record, so the golden value above holds
// only while the record encodes to exactly these bytes.
TEST(HashTopology, SRv6RecordEncodingBehindGoldenValue) {
  // Tells the two causes of a changed golden value apart: if this fails too, the bus encoding
  // moved and not the hashing.
  EXPECT_EQ(bus::EncodeJSON(testing::SRv6Record()), testing::kSRv6RecordJSON);
}

// The sum starts at 0 and gains something only per element, so 0 stands for a topology without
// elements.
TEST(HashTopology, TopologyWithoutElementsIsZero) {
  Topology t;
  EXPECT_EQ(HashTopology(t), 0u);
  // Fields outside the hash do not count as elements.
  t.AreaID = "0.0.0.1";
  // From here on, lists and maps that the hash leaves out are filled. A non-zero result would mean
  // that one of them had begun to add lines.
  t.AreaAddresses["0000.0000.0001"] = {"49.0001"};
  t.ProtocolsSupported["0000.0000.0001"] = {204};
  t.SRPrefixSIDs.push_back({"0000.0000.0001", "10.0.0.1/32", 1, 0, 0});
  t.SRAdjSIDs.push_back({"0000.0000.0001", "0000.0000.0002", 24001, 0, 0});
  t.SRCapabilities.push_back({"0000.0000.0001", {{16000, 8000}}, {}, 10});
  EXPECT_EQ(HashTopology(t), 0u);
}

// Each case holds a single element, so the whole hash equals the hash of that one line and a wrong
// format points straight to its element kind.
TEST(HashTopology, LineFormatsOfSingleElements) {
  struct Case {
    const char* name;
    std::function<void(Topology&)> build;
    const char* line;
  } cases[] = {
      {"device with no links writes 0",
       [](Topology& t) { t.Devices.push_back({.RouterID = "1.1.1.1"}); },
       "D1.1.1.1falsefalsefalsefalse0falsefalse"},
      {"negative link count keeps its sign",
       [](Topology& t) { t.Devices.push_back({.RouterID = "1.1.1.1", .Links = -3}); },
       "D1.1.1.1falsefalsefalsefalse-3falsefalse"},
      {"device field order: management before flags, OSPF ABR and L1L2 before ABR",
       [](Topology& t) {
         // One-letter texts and mixed booleans make the order visible: r, s, h, m, loopback, f,
         // then false for the OSPF ABR, true for L1L2, true for ABR and false for ASBR, then 1,
         // true, false. Swapping OSPF ABR with either of the next two flags would change the line.
         t.Devices.push_back({.RouterID = "r", .SystemID = "s", .Hostname = "h", .Flags = "f", .IsABR = true,
                              .IsOSPFABR = false, .IsISISL1L2 = true, .IsASBR = false, .Links = 1,
                              .Isolated = true, .NoTransit = false, .ManagementIP = "m",
                              .ManagementIPSource = "loopback"});
       },
       "Drshmloopbackffalsetruetruefalse1truefalse"},
      {"external route of type 2 without forwarding address",
       [](Topology& t) { t.ExternalRoutes.push_back({"10.9.0.0/16", "2.2.2.2", 2, 100, "", 7, true}); },
       "E10.9.0.0/162.2.2.221007true"},
      {"link with the largest costs",
       [](Topology& t) {
         // The two costs run together as 429496729516777215, which shows that they are written
         // unsigned and without a separator. The last field, "ignored", is the segment key and
         // must not appear in the line.
         t.Links.push_back({"1.1.1.1", "2.2.2.2", 4294967295u, 16777215u, "transit", "down", "ignored"});
       },
       "L1.1.1.12.2.2.2429496729516777215transitdown"},
      {"interface without peer",
       [](Topology& t) {
         // The empty mask and peer add nothing, so the cost 5 follows the address directly. The
         // peer system ID, the index 9 and the segment network are set but absent from the line.
         t.Interfaces.push_back({"1.1.1.1", "10.0.0.1", "", "", "0000.0000.0002", 5, "stub", 9, "10.0.0.0/24"});
       },
       "F1.1.1.110.0.0.15stub"},
      {"srv6 entry without record",
       [](Topology& t) { t.SRv6["0000.0000.0009"] = std::nullopt; },
       "SRv6:0000.0000.0009:null"},
  };
  for (const auto& c : cases) {
    Topology t;
    c.build(t);
    EXPECT_EQ(HashTopology(t), LineHash(c.line)) << c.name;
  }
}

// Extraction may list the same elements in another order, and that must not look like a change.
// The test reverses all seven lists, then shuffles five of them in several rounds.
TEST(HashTopology, IndependentOfElementOrder) {
  Topology base = testing::SyntheticArea(40);
  const uint64_t want = HashTopology(base);
  // Guards the test itself: an empty fixture would hash to 0 in any order and prove nothing.
  ASSERT_NE(want, 0u);

  Topology reversed = base;
  std::reverse(reversed.Devices.begin(), reversed.Devices.end());
  std::reverse(reversed.Links.begin(), reversed.Links.end());
  std::reverse(reversed.StubNetworks.begin(), reversed.StubNetworks.end());
  std::reverse(reversed.InterAreaRoutes.begin(), reversed.InterAreaRoutes.end());
  std::reverse(reversed.ASBREntries.begin(), reversed.ASBREntries.end());
  std::reverse(reversed.ExternalRoutes.begin(), reversed.ExternalRoutes.end());
  std::reverse(reversed.Interfaces.begin(), reversed.Interfaces.end());
  EXPECT_EQ(HashTopology(reversed), want);

  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    // Each round starts from the unshuffled base, so a failure depends on that round's order
    // alone.
    Topology shuffled = base;
    std::shuffle(shuffled.Devices.begin(), shuffled.Devices.end(), rng);
    std::shuffle(shuffled.Links.begin(), shuffled.Links.end(), rng);
    std::shuffle(shuffled.StubNetworks.begin(), shuffled.StubNetworks.end(), rng);
    std::shuffle(shuffled.Interfaces.begin(), shuffled.Interfaces.end(), rng);
    std::shuffle(shuffled.ExternalRoutes.begin(), shuffled.ExternalRoutes.end(), rng);
    EXPECT_EQ(HashTopology(shuffled), want) << "round " << round;
  }

  // The SRv6 map built in another order.
  Topology isis = testing::ISISTopology();
  Topology rebuilt = isis;
  rebuilt.SRv6.clear();
  // Inserts the entries last to first; the same keys and records must give the same hash.
  for (auto it = isis.SRv6.rbegin(); it != isis.SRv6.rend(); ++it) rebuilt.SRv6.emplace(it->first, it->second);
  EXPECT_EQ(HashTopology(rebuilt), HashTopology(isis));
}

// Changes to these fields do not count as a new topology, so each must leave the value exactly as
// it was.
TEST(HashTopology, FieldsOutsideTheHashDoNotChangeIt) {
  const Topology base = testing::ISISTopology();
  Topology with_ospf = base;
  // The golden lines show only a device and SRv6 entries for the IS-IS fixture. Links and
  // interfaces are borrowed from the OSPF one so that Links[0] and Interfaces[0] exist for the
  // changes below.
  for (auto& e : testing::OSPFTopology().Links) with_ospf.Links.push_back(e);
  for (auto& e : testing::OSPFTopology().Interfaces) with_ospf.Interfaces.push_back(e);
  const uint64_t want = HashTopology(with_ospf);

  struct Case {
    const char* name;
    std::function<void(Topology&)> change;
  } cases[] = {
      {"area ID", [](Topology& t) { t.AreaID = "level-1"; }},
      {"link segment key", [](Topology& t) { t.Links[0].SegmentKey = "other"; }},
      {"interface ifIndex", [](Topology& t) { t.Interfaces[0].IfIndex = 99; }},
      {"interface peer system ID", [](Topology& t) { t.Interfaces[0].PeerSystemID = "0000.0000.0042"; }},
      {"interface segment network", [](Topology& t) { t.Interfaces[0].SegmentNetwork = "10.99.0.0/24"; }},
      {"area addresses", [](Topology& t) { t.AreaAddresses["0000.0000.0001"].push_back("49.0099"); }},
      {"protocols supported", [](Topology& t) { t.ProtocolsSupported["0000.0000.0001"] = {142}; }},
      {"prefix SIDs", [](Topology& t) { t.SRPrefixSIDs.push_back({"0000.0000.0001", "10.0.0.1/32", 9, 0, 0}); }},
      {"adjacency SIDs", [](Topology& t) { t.SRAdjSIDs.push_back({"0000.0000.0001", "x", 1, 0, 0}); }},
      {"SR capabilities", [](Topology& t) { t.SRCapabilities.clear(); }},
  };
  for (const auto& c : cases) {
    Topology t = with_ospf;
    c.change(t);
    EXPECT_EQ(HashTopology(t), want) << c.name;
  }
}

// The counterpart of the test above: a field dropped from a line would let a real change go
// unnoticed. When a field is added to the hash, it needs a case here.
TEST(HashTopology, EveryHashedFieldChangesIt) {
  // The OSPF fixture supplies the seven lists and the IS-IS one the SRv6 entries, so every kind of
  // element is present and index 0 is valid in each list.
  const Topology base = [] {
    Topology t = testing::OSPFTopology();
    Topology isis = testing::ISISTopology();
    t.SRv6 = isis.SRv6;
    return t;
  }();
  const uint64_t before = HashTopology(base);

  struct Case {
    const char* name;
    std::function<void(Topology&)> change;
  } cases[] = {
      {"device router ID", [](Topology& t) { t.Devices[0].RouterID = "10.0.0.100"; }},
      {"device system ID", [](Topology& t) { t.Devices[0].SystemID = "0000.0000.0100"; }},
      {"device hostname", [](Topology& t) { t.Devices[0].Hostname = "core"; }},
      {"device management IP", [](Topology& t) { t.Devices[0].ManagementIP = "192.0.2.1"; }},
      {"device management source", [](Topology& t) { t.Devices[0].ManagementIPSource = "loopback"; }},
      {"device flags", [](Topology& t) { t.Devices[0].Flags = "B"; }},
      {"device OSPF ABR", [](Topology& t) { t.Devices[0].IsOSPFABR = false; }},
      {"device L1L2", [](Topology& t) { t.Devices[0].IsISISL1L2 = true; }},
      {"device ABR", [](Topology& t) { t.Devices[0].IsABR = false; }},
      {"device ASBR", [](Topology& t) { t.Devices[0].IsASBR = true; }},
      {"device link count", [](Topology& t) { t.Devices[0].Links = 3; }},
      {"device isolated", [](Topology& t) { t.Devices[0].Isolated = true; }},
      {"device no-transit", [](Topology& t) { t.Devices[0].NoTransit = true; }},
      {"link router A", [](Topology& t) { t.Links[0].RouterA = "10.0.0.3"; }},
      {"link router B", [](Topology& t) { t.Links[0].RouterB = "10.0.0.3"; }},
      {"link cost A to B", [](Topology& t) { t.Links[0].CostAtoB = 11; }},
      {"link cost B to A", [](Topology& t) { t.Links[0].CostBtoA = 21; }},
      {"link type", [](Topology& t) { t.Links[0].Type = "virtual-link"; }},
      {"link state up to down", [](Topology& t) { t.Links[0].State = "down"; }},
      {"stub network", [](Topology& t) { t.StubNetworks[0].Network = "192.168.2.0/24"; }},
      {"stub router", [](Topology& t) { t.StubNetworks[0].Router = "10.0.0.2"; }},
      {"stub cost", [](Topology& t) { t.StubNetworks[0].Cost = 2; }},
      {"inter-area network", [](Topology& t) { t.InterAreaRoutes[0].Network = "172.17.0.0/16"; }},
      {"inter-area router", [](Topology& t) { t.InterAreaRoutes[0].AdvRouter = "10.0.0.2"; }},
      {"inter-area metric", [](Topology& t) { t.InterAreaRoutes[0].Metric = 31; }},
      {"ASBR ID", [](Topology& t) { t.ASBREntries[0].ASBRID = "10.0.0.8"; }},
      {"ASBR router", [](Topology& t) { t.ASBREntries[0].AdvRouter = "10.0.0.2"; }},
      {"ASBR metric", [](Topology& t) { t.ASBREntries[0].Metric = 41; }},
      {"external network", [](Topology& t) { t.ExternalRoutes[0].Network = "10.0.0.0/8"; }},
      {"external router", [](Topology& t) { t.ExternalRoutes[0].AdvRouter = "10.0.0.1"; }},
      {"external metric type", [](Topology& t) { t.ExternalRoutes[0].MetricType = 1; }},
      {"external metric", [](Topology& t) { t.ExternalRoutes[0].Metric = 21; }},
      {"external forwarding address", [](Topology& t) { t.ExternalRoutes[0].FwdAddr = "10.1.1.2"; }},
      {"external tag", [](Topology& t) { t.ExternalRoutes[0].Tag = 100; }},
      {"external NSSA", [](Topology& t) { t.ExternalRoutes[0].IsNSSA = true; }},
      {"interface router", [](Topology& t) { t.Interfaces[0].RouterID = "10.0.0.2"; }},
      {"interface address", [](Topology& t) { t.Interfaces[0].IPAddress = "10.1.1.2"; }},
      {"interface mask", [](Topology& t) { t.Interfaces[0].Mask = "255.255.255.0"; }},
      {"interface peer", [](Topology& t) { t.Interfaces[0].PeerID = "10.0.0.3"; }},
      {"interface cost", [](Topology& t) { t.Interfaces[0].Cost = 11; }},
      {"interface link type", [](Topology& t) { t.Interfaces[0].LinkType = "broadcast"; }},
      {"srv6 key", [](Topology& t) {
         // Map keys are const, so the entry is taken out as a node, renamed and put back. Its
         // record stays the same, and the key alone makes the difference.
         auto node = t.SRv6.extract("0000.0000.0001");
         node.key() = "0000.0000.0011";
         t.SRv6.insert(std::move(node));
       }},
      {"srv6 record content", [](Topology& t) { t.SRv6["0000.0000.0001"]->InvalidAdvertisements = 1; }},
      {"srv6 null record becomes a record", [](Topology& t) { t.SRv6["0000.0000.0002"] = bus::SRv6DeviceEvent{}; }},
      {"srv6 entry added", [](Topology& t) { t.SRv6["0000.0000.0004"] = std::nullopt; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps changes from adding up or cancelling out.
    Topology t = base;
    c.change(t);
    EXPECT_NE(HashTopology(t), before) << c.name;
  }
}

// Lists inside an SRv6 record enter in their order; the extraction sorts them first.
TEST(HashTopology, OrderInsideAnSRv6RecordCounts) {
  Topology t = testing::ISISTopology();
  // A reference into the topology, so the calls below change the record in place. The checks on
  // the way down are omitted: the fixture must have this record, a first locator and its End SID
  // list.
  auto& sids = *(*t.SRv6["0000.0000.0001"]->Locators)[0].EndSIDs;
  // Adds an End SID so that reversing the list gives a different order.
  sids.push_back({"fc00:0:1:2::", 2, 0, std::nullopt});
  // Taken after the addition, so the comparison below sees the change of order and nothing else.
  const uint64_t before = HashTopology(t);
  std::reverse(sids.begin(), sids.end());
  EXPECT_NE(HashTopology(t), before);
}

// Rules out combining the lines by xor, where two equal lines would cancel, or treating them as a
// set, where the second would be lost.
TEST(HashTopology, ElementTwiceCountsTwice) {
  Topology t = testing::OSPFTopology();
  const uint64_t before = HashTopology(t);
  t.StubNetworks.push_back(t.StubNetworks[0]);
  EXPECT_EQ(HashTopology(t), before + LineHash("S192.168.1.0/2410.0.0.11"));
}

}  // namespace
}  // namespace lantix::topology
