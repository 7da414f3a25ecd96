// Table tests of the pure rules used by phase 1, phase 2 and the snapshot records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/engine/phase1_devices.h"
#include "internal/engine/phase1_interfaces.h"
#include "internal/engine/phase1_links.h"
#include "internal/engine/snapshot_records.h"
#include "internal/engine/engine.h"

namespace lantix::engine {
namespace {

TEST(SegmentDR, FindsTheDesignatedRouterOfTransitKeys) {
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"10.0.0.1:7", "10.0.0.1"},
      {"10.0.0.1:", std::nullopt},          // nothing after the colon
      {"10.0.0.0/24", std::nullopt},        // no colon
      {":7", std::nullopt},                 // colon first
      {"10.0.1:7", std::nullopt},           // two dots
      {"10.0.0.1.5:7", std::nullopt},       // four dots
      {"10.0.0.1:7a", std::nullopt},        // not decimal
      {"a:b:10.0.0.1:42", "a:b:10.0.0.1"},   // only the dots are counted
      {"fd00::1:7", std::nullopt},          // no dots
      {"192.168.1.254:4294967295", "192.168.1.254"},
  };
  // A failed EXPECT does not stop the loop, so one run lists each key that reads wrongly, named by
  // the streamed text.
  for (const auto& c : cases) EXPECT_EQ(segmentDR(c.key), c.want) << c.key;
}

// A link row counts as unchanged only when a refresh would leave every stored column
// but the sighting times as it is; the evidence cases are those of the link store's
// refresh rules (a relayed source never replaces a first-hand one, empty reads as
// "lsdb_read").
TEST(LinkRowUnchanged, OnlyWhenARefreshWouldKeepEveryColumn) {
  // The baseline that the cases start from. Each value is set to something other than a default,
  // so that a case which changes or clears one field can be told from a row that never had it.
  store::Link stored;
  stored.ID = "l1";
  stored.CostForward = 10;
  stored.CostReverse = 20;
  stored.LinkType = "point-to-point";
  stored.State = "up";
  stored.SegmentKey = "10.0.0.1:3";
  stored.ReportedByCollectorID = "c1";
  stored.EvidenceSource = "lsdb_read";
  struct Case {
    const char* what;
    // The callback gets copies of both rows because some rules depend on what is stored, not only
    // on what arrives: "empty over relayed" has to alter the stored side before the incoming value
    // means anything.
    std::function<void(store::Link&, store::Link&)> change;  // (stored, row)
    bool unchanged;
  };
  const Case cases[] = {
      {"same values", [](store::Link&, store::Link&) {}, true},
      {"forward cost", [](store::Link&, store::Link& r) { r.CostForward = 11; }, false},
      {"reverse cost", [](store::Link&, store::Link& r) { r.CostReverse = 21; }, false},
      {"type", [](store::Link&, store::Link& r) { r.LinkType = "transit"; }, false},
      {"state", [](store::Link&, store::Link& r) { r.State = "down"; }, false},
      {"segment key", [](store::Link&, store::Link& r) { r.SegmentKey = "10.0.0.2:3"; }, false},
      {"absent key over a stored empty one (the upsert stores null)",
       [](store::Link& s, store::Link& r) {
         // Both sides read as "" through value_or(""), yet they are different column values: the
         // stored one is an empty string and the row would write null. The comparison therefore
         // has to work on the optional itself.
         s.SegmentKey = "";
         r.SegmentKey.reset();
       },
       false},
      {"collector dropped", [](store::Link&, store::Link& r) { r.ReportedByCollectorID.reset(); }, false},
      {"other collector", [](store::Link&, store::Link& r) { r.ReportedByCollectorID = "c2"; }, false},
      {"relayed over first-hand", [](store::Link&, store::Link& r) { r.EvidenceSource = "router_exported"; },
       true},
      {"empty reads as lsdb_read", [](store::Link&, store::Link& r) { r.EvidenceSource = ""; }, true},
      {"first-hand over another", [](store::Link&, store::Link& r) { r.EvidenceSource = "mib_reported"; }, false},
      {"empty over relayed",
       [](store::Link& s, store::Link& r) {
         // The empty source reads as "lsdb_read", which is first-hand, and a first-hand source
         // does replace a relayed one. The refresh would turn "router_exported" into "lsdb_read",
         // so the row is not unchanged.
         s.EvidenceSource = "router_exported";
         r.EvidenceSource = "";
       },
       false},
      {"relayed over relayed",
       [](store::Link& s, store::Link& r) {
         // A relayed source may not replace a first-hand one, but here both sides hold the same
         // relayed value, so the column stays as it is whichever way the rule is applied.
         s.EvidenceSource = "router_exported";
         r.EvidenceSource = "router_exported";
       },
       true},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep an edit from reaching the next one. The ID is cleared on the
    // incoming row only, and the "same values" case still expects true, so a comparison that
    // looked at the ID would fail at once. The change has to come last, or the lines before it
    // would overwrite what a case sets in the evidence source.
    store::Link s = stored, row = stored;
    row.ID.clear();
    row.EvidenceSource = "lsdb_read";
    c.change(s, row);
    EXPECT_EQ(linkRowUnchanged(s, row), c.unchanged) << c.what;
  }

  // For a stub the cost and the reporting collector decide. A row that arrives without a collector
  // differs from one stored with "c1", just as with links, so losing the collector forces a write.
  store::StubNetwork stub;
  stub.Cost = 5;
  stub.ReportedByCollectorID = "c1";
  store::StubNetwork same = stub, cost = stub, collector = stub;
  cost.Cost = 6;
  collector.ReportedByCollectorID.reset();
  EXPECT_TRUE(stubRowUnchanged(stub, same));
  EXPECT_FALSE(stubRowUnchanged(stub, cost));
  EXPECT_FALSE(stubRowUnchanged(stub, collector));
}

// A device row counts as unchanged only when the device upsert would keep every
// column but the sighting times: empty names and system IDs keep the stored ones,
// the collector flag stays set, the smaller crawl depth stays, a relayed evidence
// source never replaces a first-hand one, and each writer owns its own flags.
TEST(DeviceRowUnchanged, OnlyWhenTheUpsertWouldKeepEveryColumn) {
  // The stored depth is 1 so that the cases can go to both sides of it: 3 is deeper and keeps the
  // stored value, 0 is shallower and replaces it. The flags start with ABR set and the others
  // clear, which lets one edit per flag show who owns it.
  store::Device stored;
  stored.ID = "d1";
  stored.RouterID = "10.0.0.1";
  stored.Hostname = "r1";
  stored.DNSName = "r1.example.net";
  stored.SystemID = "0000.0000.0001";
  stored.IsOSPFABR = true;
  stored.IsISISL1L2 = false;
  stored.IsASBR = false;
  stored.IsCollector = false;
  stored.ProtocolsSupported = {204};
  stored.CrawlDepth = 1;
  stored.EvidenceSource = "lsdb_read";
  stored.Vendor = "acme";
  struct Case {
    const char* what;
    std::function<void(store::Device&, store::Device&)> change;  // (stored, row)
    // The first flag names the writer. With ospf true the ABR and ASBR flags are compared and the
    // level-1-2 flag is ignored; with false it is the other way round. The same edit therefore
    // appears twice with opposite results, as in "OSPF writer, ABR flag" and "other writer leaves
    // ABR".
    bool ospf, unchanged;
  };
  using D = store::Device;
  // The keep rules work in one direction. An empty incoming hostname leaves "r1" alone and counts
  // as unchanged, but "r1" arriving over an empty stored name fills it and counts as a change. The
  // DNS name, the system ID and the protocol list treat an empty incoming value the same way, and
  // the collector flag can be set but not cleared.
  const Case cases[] = {
      {"same values", [](D&, D&) {}, true, true},
      {"empty hostname keeps", [](D&, D& r) { r.Hostname.clear(); }, true, true},
      {"other hostname", [](D&, D& r) { r.Hostname = "r2"; }, true, false},
      {"hostname over none", [](D& s, D&) { s.Hostname.clear(); }, true, false},
      {"empty DNS name keeps", [](D&, D& r) { r.DNSName.clear(); }, true, true},
      {"other DNS name", [](D&, D& r) { r.DNSName = "x.example.net"; }, true, false},
      {"empty system ID keeps", [](D&, D& r) { r.SystemID.clear(); }, true, true},
      {"other system ID", [](D&, D& r) { r.SystemID = "0000.0000.0002"; }, true, false},
      {"collector flag set", [](D&, D& r) { r.IsCollector = true; }, true, false},
      {"collector flag stays", [](D& s, D&) { s.IsCollector = true; }, true, true},
      {"OSPF writer, ABR flag", [](D&, D& r) { r.IsOSPFABR = false; }, true, false},
      {"OSPF writer, ASBR flag", [](D&, D& r) { r.IsASBR = true; }, true, false},
      {"OSPF writer leaves level-1-2", [](D&, D& r) { r.IsISISL1L2 = true; }, true, true},
      {"other writer leaves ABR", [](D&, D& r) { r.IsOSPFABR = false; }, false, true},
      {"other writer leaves ASBR", [](D&, D& r) { r.IsASBR = true; }, false, true},
      {"other writer, level-1-2", [](D&, D& r) { r.IsISISL1L2 = true; }, false, false},
      {"no protocols keeps", [](D&, D& r) { r.ProtocolsSupported.clear(); }, true, true},
      {"other protocols", [](D&, D& r) { r.ProtocolsSupported = {204, 142}; }, true, false},
      {"protocols over none", [](D& s, D&) { s.ProtocolsSupported.clear(); }, true, false},
      {"deeper crawl keeps", [](D&, D& r) { r.CrawlDepth = 3; }, true, true},
      {"shallower crawl", [](D&, D& r) { r.CrawlDepth = 0; }, true, false},
      {"empty evidence reads as lsdb_read", [](D&, D& r) { r.EvidenceSource.clear(); }, true, true},
      {"relayed over first-hand", [](D&, D& r) { r.EvidenceSource = "router_exported"; }, true, true},
      {"first-hand over another", [](D&, D& r) { r.EvidenceSource = "mib_reported"; }, true, false},
      {"first-hand over relayed", [](D& s, D&) { s.EvidenceSource = "router_exported"; }, true, false},
      {"vendor is never refreshed", [](D&, D& r) { r.Vendor = "unknown"; }, true, true},
  };
  // The row is always a copy of the stored device without its ID, so each result comes from the
  // one edit of its case and from the writer flag passed along.
  for (const auto& c : cases) {
    store::Device s = stored, row = stored;
    row.ID.clear();
    c.change(s, row);
    EXPECT_EQ(deviceRowUnchanged(s, row, c.ospf), c.unchanged) << c.what;
  }
}

// An interface row counts as unchanged only when the address-keyed upsert would keep
// every column but the sighting times: empty masks and peer system IDs keep the
// stored ones, the peer, cost and link type are replaced, and a stored 0 cost or
// empty link type (a folded null) never counts as unchanged.
TEST(InterfaceRowUnchanged, OnlyWhenTheUpsertWouldKeepEveryColumn) {
  // The stored ifIndex is 4, while the cases send none, 0 and 5. None and 0 both mean that the row
  // brings no index and keep the 4; only a different positive index counts as a change.
  store::Interface stored;
  stored.ID = "i1";
  stored.DeviceID = "d1";
  stored.IPAddress = "10.0.0.1";
  stored.Mask = "255.255.255.252";
  stored.PeerID = "10.9.9.9";
  stored.PeerSystemID = "0000.0000.0001";
  stored.Cost = 10;
  stored.LinkType = "point-to-point";
  stored.IfIndex = 4;
  struct Case {
    const char* what;
    std::function<void(store::Interface&, store::Interface&)> change;  // (stored, row)
    bool unchanged;
  };
  // Note the split between the two peer fields: a cleared PeerID is a change because the upsert
  // replaces the peer with whatever arrives, while a cleared PeerSystemID keeps the stored value
  // and is not.
  const Case cases[] = {
      {"same values", [](store::Interface&, store::Interface&) {}, true},
      {"empty mask keeps the stored one", [](store::Interface&, store::Interface& r) { r.Mask.clear(); }, true},
      {"other mask", [](store::Interface&, store::Interface& r) { r.Mask = "255.255.255.0"; }, false},
      {"mask over none", [](store::Interface& s, store::Interface&) { s.Mask.clear(); }, false},
      {"peer cleared", [](store::Interface&, store::Interface& r) { r.PeerID.clear(); }, false},
      {"other peer", [](store::Interface&, store::Interface& r) { r.PeerID = "10.9.9.8"; }, false},
      {"empty peer system ID keeps", [](store::Interface&, store::Interface& r) { r.PeerSystemID.clear(); }, true},
      {"other peer system ID", [](store::Interface&, store::Interface& r) { r.PeerSystemID = "0000.0000.0002"; },
       false},
      {"cost", [](store::Interface&, store::Interface& r) { r.Cost = 11; }, false},
      {"link type", [](store::Interface&, store::Interface& r) { r.LinkType = "broadcast"; }, false},
      {"no ifIndex keeps", [](store::Interface&, store::Interface& r) { r.IfIndex.reset(); }, true},
      {"ifIndex 0 keeps", [](store::Interface&, store::Interface& r) { r.IfIndex = 0; }, true},
      {"other ifIndex", [](store::Interface&, store::Interface& r) { r.IfIndex = 5; }, false},
      {"stored cost 0 may be null",
       [](store::Interface& s, store::Interface& r) {
         // Both sides are equal here, so a plain comparison would report no change. Once loaded, a
         // stored 0 can no longer be told from a null, and a skipped write would leave the null in
         // place. The function answers false, at the price of a write that may not be needed.
         s.Cost = 0;
         r.Cost = 0;
       },
       false},
      {"stored empty link type may be null",
       [](store::Interface& s, store::Interface& r) {
         // The same holds for the link type: two equal empty strings still lead to a write, since
         // the stored one may stand for null.
         s.LinkType.clear();
         r.LinkType.clear();
       },
       false},
  };
  for (const auto& c : cases) {
    store::Interface s = stored, row = stored;
    row.ID.clear();
    c.change(s, row);
    EXPECT_EQ(interfaceRowUnchanged(s, row), c.unchanged) << c.what;
  }
}

TEST(MaskBits, CountsOneBitsOfAddressFormMasks) {
  struct Case {
    const char* mask;
    std::optional<int> want;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},        {"255.0.255.0", 16},
      {"::ffff:255.255.255.0", 24},                    // IPv4-mapped counts 4 bytes
      {"ffff:ffff:ffff:ffff::", 64}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"24", std::nullopt},          {"", std::nullopt},  {"255.255.255.0/24", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(maskBits(c.mask), c.want) << c.mask;
}

TEST(InterfaceNetwork, CutsTheAddressToTheMask) {
  struct Case {
    const char* addr;
    const char* mask;
    std::optional<std::string> want;
  } cases[] = {
      {"10.1.2.3", "255.255.255.0", "10.1.2.0/24"},
      {"10.1.2.3", "255.255.255.252", "10.1.2.0/30"},
      {"10.1.2.3", "255.255.255.255", "10.1.2.3/32"},
      {"fd00:1::5", "ffff:ffff:ffff:ffff::", "fd00:1::/64"},
      {"fe80::1%eth0", "ffff:ffff:ffff:ffff::", "fe80::/64"},  // zone dropped
      {"10.1.2.3", "ffff:ffff:ffff:ffff::", std::nullopt},       // 64 bits for IPv4
      {"10.1.2.3", "not-a-mask", std::nullopt},
      {"10.1.2.3", "", std::nullopt},
      {"", "255.255.255.0", std::nullopt},
      {"10.1.2", "255.255.255.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = interfaceNetwork(c.addr, c.mask);
    // Whether there is a value is compared first, and with ASSERT, because the text comparison
    // below dereferences both sides. A mismatch here ends the test.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr << " " << c.mask;
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
  // parsePrefix clears host bits as well, so .77/24 becomes .0/24. This is what lets a segment
  // written with a host address match its network further down. A length above 32 for IPv4 or a
  // missing slash gives no value.
  EXPECT_EQ(parsePrefix("10.1.2.77/24")->String(), "10.1.2.0/24");
  EXPECT_FALSE(parsePrefix("10.1.2.0/33"));
  EXPECT_FALSE(parsePrefix("10.1.2.0"));
}

// Builds one stored row for the matching test. The name is the same on each row, so it cannot be
// what tells one candidate from another; the ID is what the cases check.
store::Interface Enriched(std::string id, std::string ip, std::string mask, std::string peer, std::optional<int> ifindex) {
  store::Interface r;
  r.ID = std::move(id);
  r.IPAddress = std::move(ip);
  r.Mask = std::move(mask);
  r.PeerID = std::move(peer);
  r.IfIndex = ifindex;
  r.IfName = "eth";
  return r;
}

TEST(MatchEnrichedInterface, PrefersSegmentThenPeerAndIndexThenPeer) {
  const std::vector<store::Interface> rows = {
      Enriched("a", "10.0.1.1", "255.255.255.0", "2.2.2.2", 5),
      Enriched("b", "10.0.2.1", "bogus", "3.3.3.3", 7),
      Enriched("c", "10.0.3.1", "255.255.255.0", "3.3.3.3", 9),
  };
  struct Case {
    const char* name;
    const char* peer;
    const char* segment;
    int ifindex;
    std::unordered_set<std::string> matched;
    const char* want;  // row ID or nullptr
  } cases[] = {
      {"segment network of a row", "9.9.9.9", "10.0.1.0/24", 1, {}, "a"},
      {"segment with host bits matches its network", "9.9.9.9", "10.0.3.4/24", 1, {}, "c"},
      {"claimed row is skipped", "9.9.9.9", "10.0.1.0/24", 1, {"a"}, nullptr},
      {"unparsable segment falls to peer and index", "3.3.3.3", "junk", 9, {}, "c"},
      {"peer and index before peer alone", "3.3.3.3", "", 9, {}, "c"},
      {"peer alone when no index matches", "3.3.3.3", "", 42, {}, "b"},
      {"peer alone skips claimed rows", "3.3.3.3", "", 42, {"b"}, "c"},
      {"empty peer without segment match", "", "10.9.0.0/24", 5, {}, nullptr},
      {"mask that is no address never matches by network", "9.9.9.9", "10.0.2.0/24", 7, {}, nullptr},
      {"unknown peer", "8.8.8.8", "", 5, {}, nullptr},
  };
  for (const auto& c : cases) {
    // The result points to a row or is null. The null check below uses ASSERT, since the ID is
    // read through the pointer right after it.
    const store::Interface* got = matchEnrichedInterface(c.peer, c.segment, c.ifindex, rows, c.matched);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->ID, c.want) << c.name;
    }
  }
}

// The two links join the same pair of routers from opposite ends with different costs, so a hash
// that mixes up ends and costs would show. HashGraph describes the same topology as stored rows; a
// value changed here that the hash covers has to be changed there too, or the equality test fails.
bus::TopologySnapshotEvent HashEvent() {
  bus::TopologySnapshotEvent e;
  e.Devices = std::vector<bus::SnapshotDevice>{};
  bus::SnapshotDevice a;
  a.RouterID = "10.0.0.1";
  a.IsOSPFABR = true;
  bus::SnapshotDevice b;
  b.RouterID = "10.0.0.2";
  b.NoTransit = true;
  e.Devices->push_back(a);
  e.Devices->push_back(b);
  e.Links = std::vector<bus::SnapshotLink>{{"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", ""},
                                           {"10.0.0.2", "10.0.0.1", 5, 6, "transit", "up", "10.0.0.2:3"}};
  e.StubNets = std::vector<bus::SnapshotStub>{{"10.9.0.0/24", "10.0.0.1", 1}, {"10.9.1.0/24", "10.0.0.2", 0}};
  e.Interfaces = {{"10.0.0.1", "10.1.0.1", "255.255.255.0", "", "", 1, "point-to-point", 0, ""}};
  return e;
}

TEST(TopologyHash, IsOrderIndependentAndSeesOnlyHashedValues) {
  const bus::TopologySnapshotEvent base = HashEvent();
  // An event without content hashes to 0, so a base hash other than 0 shows that the content
  // entered the hash.
  const uint64_t h = SnapshotPipeline::computeTopologyHash(base);
  EXPECT_NE(h, 0u);

  bus::TopologySnapshotEvent empty;
  EXPECT_EQ(SnapshotPipeline::computeTopologyHash(empty), 0u);

  // The flag says whether the edit must leave the hash alone. It is false for values that must be
  // seen and true for reorderings and for fields the hash leaves out, such as hostname, link type,
  // segment key and routes.
  struct Case {
    const char* name;
    std::function<void(bus::TopologySnapshotEvent&)> edit;
    bool same;
  } cases[] = {
      {"devices reordered", [](auto& e) { std::reverse(e.Devices->begin(), e.Devices->end()); }, true},
      {"links reordered", [](auto& e) { std::reverse(e.Links->begin(), e.Links->end()); }, true},
      {"stubs reordered", [](auto& e) { std::reverse(e.StubNets->begin(), e.StubNets->end()); }, true},
      {"ends swapped with their costs",
       [](auto& e) {
         auto& l = (*e.Links)[0];
         std::swap(l.RouterA, l.RouterB);
         std::swap(l.CostAtoB, l.CostBtoA);
       },
       true},
      {"is_abr and hostname", [](auto& e) { (*e.Devices)[0].IsABR = true; (*e.Devices)[0].Hostname = "r1"; }, true},
      {"link type and segment key", [](auto& e) { (*e.Links)[1].Type = "p2p"; (*e.Links)[1].SegmentKey = "x"; }, true},
      {"routes", [](auto& e) { e.InterAreaRoutes.push_back({"10.5.0.0/16", "10.0.0.1", 3}); }, true},
      {"ends swapped without their costs", [](auto& e) { std::swap((*e.Links)[0].RouterA, (*e.Links)[0].RouterB); }, false},
      {"one link state", [](auto& e) { (*e.Links)[0].State = "down"; }, false},
      {"one cost", [](auto& e) { (*e.Links)[1].CostBtoA = 7; }, false},
      {"no-transit flag", [](auto& e) { (*e.Devices)[1].NoTransit = false; }, false},
      {"stub cost", [](auto& e) { (*e.StubNets)[1].Cost = 1; }, false},
      {"interface address", [](auto& e) { e.Interfaces[0].IPAddress = "10.1.0.2"; }, false},
  };
  for (const auto& c : cases) {
    bus::TopologySnapshotEvent e = base;
    c.edit(e);
    EXPECT_EQ(SnapshotPipeline::computeTopologyHash(e) == h, c.same) << c.name;
  }
}

// The stored graph that HashEvent describes.
store::TopologyGraph HashGraph() {
  // Link types, segment keys and the interface's mask, cost and type are left unset although
  // HashEvent fills them in. The two hashes are still expected to be equal, so this also pins that
  // those fields stay out of the hash. The devices and stubs stand in the opposite order for the
  // same reason.
  store::TopologyGraph g;
  store::Device a;
  a.ID = "d1";
  a.RouterID = "10.0.0.1";
  a.IsOSPFABR = true;
  store::Device b;
  b.ID = "d2";
  b.RouterID = "10.0.0.2";
  g.Devices = {b, a};
  // In the stored form the no-transit flag belongs to the membership and not to the device. Device
  // d1 has no membership here and has to hash like a device whose flag is clear.
  store::DeviceAreaMembership m;
  m.DeviceID = "d2";
  m.NoTransit = true;
  g.Memberships = {m};
  store::Link l1;
  l1.SourceDeviceID = "d2";  // stored the other way round
  l1.DestDeviceID = "d1";
  // Forward runs from source to destination, here from d2 to d1, so it carries the 20 that the
  // event lists as the cost from B to A.
  l1.CostForward = 20;
  l1.CostReverse = 10;
  l1.State = "up";
  store::Link l2;
  l2.SourceDeviceID = "d2";
  l2.DestDeviceID = "d1";
  l2.CostForward = 5;
  l2.CostReverse = 6;
  l2.State = "up";
  g.Links = {l1, l2};
  store::StubNetwork s1;
  s1.Network = "10.9.0.0/24";
  s1.DeviceID = "d1";
  s1.Cost = 1;
  store::StubNetwork s2;
  s2.Network = "10.9.1.0/24";
  s2.DeviceID = "d2";
  g.StubNetworks = {s2, s1};
  store::Interface i;
  i.DeviceID = "d1";
  i.IPAddress = "10.1.0.1";
  g.Interfaces = {i};
  return g;
}

TEST(GraphHash, EqualsTheContentHashOfTheSameTopology) {
  // computeGraphHash has to translate device IDs into router IDs and take the flag from the
  // memberships before its result can equal the hash of an event. This equality is what lets a
  // stored graph be compared with a received snapshot.
  const store::TopologyGraph g = HashGraph();
  EXPECT_EQ(computeGraphHash(g), SnapshotPipeline::computeTopologyHash(HashEvent()));
  EXPECT_EQ(computeGraphHash(store::TopologyGraph{}), 0u);

  // A link whose end is not among the graph's devices hashes with an empty router ID.
  store::TopologyGraph orphan;
  // The orphan graph holds no devices at all, so "d1" cannot be resolved either and both ends of
  // the expected link are empty. The link is still hashed, not dropped.
  store::Link l;
  l.SourceDeviceID = "gone";
  l.DestDeviceID = "d1";
  l.State = "up";
  orphan.Links = {l};
  bus::TopologySnapshotEvent evt;
  evt.Links = std::vector<bus::SnapshotLink>{{"", "", 0, 0, "", "up", ""}};
  EXPECT_EQ(computeGraphHash(orphan), SnapshotPipeline::computeTopologyHash(evt));

  store::TopologyGraph changed = g;
  changed.Devices[0].IsABR = true;  // not hashed
  changed.Devices[0].Hostname = "r2";
  EXPECT_EQ(computeGraphHash(changed), computeGraphHash(g));
  changed.Memberships.clear();  // no-transit is
  EXPECT_NE(computeGraphHash(changed), computeGraphHash(g));
  // The low 32 bits of a stored cost.
  store::TopologyGraph wide = g;
  wide.Links[1].CostForward = -1;
  bus::TopologySnapshotEvent wideEvt = HashEvent();
  (*wideEvt.Links)[1].CostAtoB = 0xFFFFFFFFu;
  EXPECT_EQ(computeGraphHash(wide), SnapshotPipeline::computeTopologyHash(wideEvt));
}

}  // namespace
}  // namespace lantix::engine
