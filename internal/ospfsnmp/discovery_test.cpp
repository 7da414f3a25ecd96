// Discovery over small fixtures of MIB rows: the cases a lab of real routers cannot
// show (agents that list impossible rows, lack a column, or drop a walk).
#include "internal/ospfsnmp/discovery.h"
#include "internal/ospfsnmp/fixture_test_support.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/ospf/fletcher.h"
#include "internal/snmp/ospf_mib.h"

namespace lantix::ospfsnmp {
namespace {
using namespace testing;


// r 10.0.0.1, ABR of 0.0.0.0 (normal) and 0.0.0.1 (stub).
FixtureClient V2Router() {
  FixtureClient c;
  c.Add(std::string(kOspfRouterID), std::string("\x0a\x00\x00\x01", 4), ber::kIpAddress);
  c.Add(std::string(kOspfAreaBdrRtrStatus), int64_t{1}, ber::kInteger);
  c.Add(std::string(kOspfASBdrRtrStatus), int64_t{2}, ber::kInteger);
  for (const char* a : {"0.0.0.0", "0.0.0.1"}) c.Add(std::string(kOspfAreaID) + "." + a, std::string(a), ber::kIpAddress);
  c.Add(std::string(kOspfImportAsExtern) + ".0.0.0.0", int64_t{1}, ber::kInteger);
  c.Add(std::string(kOspfImportAsExtern) + ".0.0.0.1", int64_t{2}, ber::kInteger);
  c.Add(std::string(kOspfIfAreaID) + ".10.1.0.1.0", std::string("\0\0\0\1", 4), ber::kIpAddress);
  c.Add(std::string(kOspfNbrRtrID) + ".10.1.0.2.0", std::string("\x0a\x00\x00\x02", 4), ber::kIpAddress);
  c.Add(std::string(kOspfNbrRtrID) + ".10.2.0.2.0", std::string("\x0a\x00\x00\x03", 4), ber::kIpAddress);
  c.Add(std::string(kOspfNbrState) + ".10.1.0.2.0", int64_t{8}, ber::kInteger);
  return c;
}

const logging::Logger& Quiet() {
  static logging::Logger l(logging::Options{.level = logging::Level::kError});
  return l;
}

TEST(OSPFv2Discovery, ExternalsGoToNormalAreasAndStubRowsAreDropped) {
  FixtureClient c = V2Router();
  c.Add(Lsdb("0.0.0.0", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  c.Add(Lsdb("0.0.0.1", 1, "10.0.0.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  c.Add(Lsdb("0.0.0.1", 3, "0.0.0.0", "10.0.0.1"), Bytes(V2LSA(3, 0, 0x0a000001)));
  // An agent listing a type-5 row under the stub area, an LS type 8 and an empty value.
  c.Add(Lsdb("0.0.0.1", 5, "198.51.100.0", "10.0.0.9"), Bytes(V2LSA(5, 0xc6336400, 0x0a000009)));
  c.Add(Lsdb("0.0.0.0", 8, "1.1.1.1", "10.0.0.1"), Bytes(V2LSA(1, 0x0a000001, 0x0a000001)));
  c.Add(Lsdb("0.0.0.0", 2, "1.1.1.1", "10.0.0.1"), std::string());
  // The externals table (index type.lsid.router) carries the AS-External LSAs.
  c.Add(std::string(kOspfExtLsdbAdvertisement) + ".5.203.0.113.0.10.0.0.9", Bytes(V2LSA(5, 0xcb007100, 0x0a000009)));

  snmp::WalkTuning tuning;
  auto r = DiscoverOSPFTuned(Context::Background(), c, &tuning, {}, Quiet());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RouterID, "10.0.0.1");
  EXPECT_TRUE(r->IsABR);
  EXPECT_FALSE(r->IsASBR);
  EXPECT_EQ(r->Areas, (std::vector<std::string>{"0.0.0.0", "0.0.0.1"}));
  EXPECT_EQ(r->AreaTypes, (std::map<std::string, std::string>{{"0.0.0.0", "normal"}, {"0.0.0.1", "stub"}}));
  ASSERT_EQ(r->Neighbors.size(), 2u);
  for (const auto& n : r->Neighbors) EXPECT_EQ(n.State, n.RouterID == "10.0.0.2" ? 8 : 0) << n.RouterID;

  ASSERT_EQ(r->AreaLSDBs.size(), 2u);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.0"]->Count(), 2u);  // router + external
  EXPECT_EQ(r->AreaLSDBs["0.0.0.1"]->Count(), 2u);  // router + summary, no external
  EXPECT_EQ(r->DroppedExternalRows, (std::map<std::string, int64_t>{{"0.0.0.1", 1}}));
  ASSERT_TRUE(r->AreaLSACounts);
  EXPECT_EQ(*r->AreaLSACounts, (std::map<std::string, int64_t>{{"0.0.0.0", 1}, {"0.0.0.1", 2}}));
  auto topo = r->AreaLSDBs["0.0.0.0"]->ExtractTopology("0.0.0.0");
  ASSERT_EQ(topo.ExternalRoutes.size(), 1u);
  EXPECT_TRUE(r->AreaLSDBs["0.0.0.1"]->ExtractTopology("0.0.0.1").ExternalRoutes.empty());
  EXPECT_FALSE(r->LSDBTruncatedAreas["0.0.0.0"]);
  EXPECT_TRUE(tuning.Truncated.contains(kV2AreaAllKey));
  EXPECT_TRUE(tuning.Truncated.contains(kV2ExtKey));
}

TEST(OSPFv2Discovery, FallsBackToMetadataWithoutTheAdvertisementColumn) {
  FixtureClient c = V2Router();
  for (const char* rid : {"10.0.0.1", "10.0.0.2"}) {
    c.Add(fmt::format("{}.0.0.0.0.1.{}.{}", kOspfLsdbType, rid, rid), int64_t{1}, ber::kInteger);
  }
  c.Add(fmt::format("{}.0.0.0.0.2.10.1.0.1.10.0.0.1", kOspfLsdbType), int64_t{2}, ber::kInteger);
  auto r = DiscoverOSPF(Context::Background(), c, {}, Quiet());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.0"]->Count(), 2u);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.1"]->Count(), 0u);  // an area of the area walk without rows
  EXPECT_FALSE(r->AreaLSACounts);
  auto topo = r->AreaLSDBs["0.0.0.0"]->ExtractTopology("0.0.0.0");
  EXPECT_EQ(topo.Devices.size(), 2u);
  EXPECT_TRUE(topo.Links.empty());

  // A scoped run never falls back.
  auto scoped = DiscoverOSPF(Context::Background(), c, {"0.0.0.0"}, Quiet());
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->AreaLSDBs["0.0.0.0"]->Count(), 0u);
}

TEST(OSPFv2Discovery, TruncatedWalksMarkTheirAreas) {
  FixtureClient c = V2Router();
  for (uint32_t i = 1; i <= 3; ++i) {
    c.Add(Lsdb("0.0.0.1", 1, fmt::format("10.0.0.{}", i), fmt::format("10.0.0.{}", i)),
          Bytes(V2LSA(1, 0x0a000000 + i, 0x0a000000 + i)));
  }
  c.fail_root = std::string(kOspfLsdbAdvertisement);
  c.fail_after = 2;
  auto r = DiscoverOSPF(Context::Background(), c, {}, Quiet());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->LSDBTruncatedAreas["0.0.0.0"]);
  EXPECT_TRUE(r->LSDBTruncatedAreas["0.0.0.1"]);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.1"]->Count(), 2u);  // rows before the failure count

  c.fail_root = std::string(kOspfLsdbAdvertisement) + ".0.0.0.1";
  auto s = DiscoverOSPF(Context::Background(), c, {"0.0.0.1"}, Quiet());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->LSDBTruncatedAreas["0.0.0.1"]);
  EXPECT_FALSE(s->LSDBTruncatedAreas.contains("0.0.0.0"));
}

TEST(OSPFv2Discovery, RouterWithoutOSPFMibFails) {
  FixtureClient c;
  c.Add(std::string(kOspfAreaBdrRtrStatus), int64_t{1}, ber::kInteger);
  auto r = DiscoverOSPF(Context::Background(), c, {}, Quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "router does not support OSPF-MIB (no ospfRouterId)");
  auto v3 = DiscoverOSPFv3(Context::Background(), c, {}, Quiet());
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().message(), "router does not support OSPFv3-MIB (no ospfv3RouterId)");
}

TEST(OSPFDiscovery, MinimalRouterLSAsPassTheDatabase) {
  for (auto lsa : {buildMinimalRouterLSA("10.0.0.1"), buildMinimalV3RouterLSA("10.0.0.1")}) {
    ASSERT_EQ(lsa.size(), 24u);
    EXPECT_TRUE(ospf::VerifyFletcherChecksum(lsa));
  }
  auto db = ospf::v2::NewLSDB(Quiet());
  EXPECT_TRUE(db->Install(buildMinimalRouterLSA("10.0.0.1")));
  auto db3 = ospf::v3::NewLSDB(Quiet());
  EXPECT_TRUE(db3->Install(buildMinimalV3RouterLSA("10.0.0.1")));
  for (const char* bad : {"0.0.0.0", "1.2.3", "1.2.3.256", "x"}) {
    EXPECT_TRUE(buildMinimalRouterLSA(bad).empty()) << bad;
    EXPECT_TRUE(buildMinimalV3RouterLSA(bad).empty()) << bad;
  }
}

// OSPFv3 router-LSA (linkless) and AS-external LSA with valid checksums.
std::vector<uint8_t> V3LSA(uint16_t type, uint32_t lsid, uint32_t adv) {
  std::vector<uint8_t> b(type == 0x2001 ? 24 : 28, 0);
  b[1] = 1, b[2] = static_cast<uint8_t>(type >> 8), b[3] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(lsid >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(adv >> (24 - 8 * i));
  }
  b[12] = 0x80, b[15] = 1;
  b[19] = static_cast<uint8_t>(b.size());
  if (type == 0x4005) b[24] = 0;  // prefix length 0: the default route
  uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
  b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
  return b;
}

std::string V6Row(std::string_view root, const std::string& addr16, int zone = -1) {
  std::string out(root);
  for (unsigned char ch : addr16) out += "." + std::to_string(ch);
  if (zone >= 0) out += ".0.0.0." + std::to_string(zone);
  return out;
}

std::string V6(std::initializer_list<int> head, int last) {
  std::string a(16, '\0');
  int i = 0;
  for (int h : head) a[i++] = static_cast<char>(h);
  a[15] = static_cast<char>(last);
  return a;
}

TEST(OSPFv3Discovery, ScopesAddressesAndNeighbours) {
  FixtureClient c;
  c.Add(std::string(kOspfv3RouterID), uint64_t{0x0a000001}, ber::kUinteger32);
  c.Add(std::string(kOspfv3AreaSPFRuns) + ".0", uint64_t{3}, ber::kCounter32);
  c.Add(std::string(kOspfv3AreaSPFRuns) + ".1", uint64_t{3}, ber::kCounter32);
  c.Add(std::string(kOspfv3AreaImportAsExtern) + ".1", int64_t{2}, ber::kInteger);
  c.Add(std::string(kOspfv3IfAreaID) + ".3.0", uint64_t{0}, ber::kUinteger32);
  c.Add(std::string(kOspfv3IfAreaID) + ".7.0", uint64_t{1}, ber::kUinteger32);
  c.Add(std::string(kOspfv3NbrAddress) + ".3.0.167772162", V6({0xfe, 0x80}, 2));
  c.Add(std::string(kOspfv3NbrState) + ".3.0.167772162", int64_t{8}, ber::kInteger);
  c.Add(std::string(kOspfv3NbrAddress) + ".7.0.167772163", V6({0xfe, 0x80}, 3));
  // Interface 3: link-local first, then a global address that wins; ifIndex 0 and ::1 ignored.
  c.Add(V6Row(kIPAddressIfIndexV6Zoned, V6({0xfe, 0x80}, 1), 3), int64_t{3}, ber::kInteger);
  c.Add(V6Row(kIPAddressIfIndexV6, V6({0x20, 0x01, 0x0d, 0xb8}, 1)), int64_t{3}, ber::kInteger);
  c.Add(V6Row(kIPAddressIfIndexV6, V6({0x20, 0x01, 0x0d, 0xb8}, 9)), int64_t{3}, ber::kInteger);
  c.Add(V6Row(kIPAddressIfIndexV6, V6({}, 1)), int64_t{1}, ber::kInteger);
  c.Add(V6Row(kIPAddressIfIndexV6, V6({0x20, 0x01, 0x0d, 0xb8, 0, 7}, 1)), int64_t{0}, ber::kInteger);
  c.Add(V6Row(kIPAddressIfIndexV6Zoned, V6({0xfe, 0x80}, 1), 7), int64_t{7}, ber::kInteger);
  auto area_row = [&](int area, uint16_t type, uint32_t adv, uint32_t lsid) {
    return fmt::format("{}.{}.{}.{}.{}", kOspfv3AreaLsdbAdvertisement, area, type, adv, lsid);
  };
  c.Add(area_row(0, 0x2001, 0x0a000001, 0), Bytes(V3LSA(0x2001, 0, 0x0a000001)));
  c.Add(area_row(1, 0x2001, 0x0a000001, 0), Bytes(V3LSA(0x2001, 0, 0x0a000001)));
  c.Add(area_row(0, 0x4005, 0x0a000009, 1), Bytes(V3LSA(0x4005, 1, 0x0a000009)));  // AS scope: skipped here
  c.Add(std::string(kOspfv3AsLsdbAdvertisement) + ".16389.167772169.1", Bytes(V3LSA(0x4005, 1, 0x0a000009)));
  // A Link-LSA on interface 7 (area 1) and one on an interface without an area (to 0).
  std::vector<uint8_t> link(44, 0);
  auto mk_link = [&](uint32_t lsid) {
    std::vector<uint8_t> b(44, 0);
    b[1] = 1, b[3] = 0x08;
    b[7] = static_cast<uint8_t>(lsid), b[8] = 10, b[11] = 2, b[12] = 0x80, b[15] = 1, b[19] = 44;
    uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
    b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
    return b;
  };
  c.Add(fmt::format("{}.7.0.8.167772162.7", kOspfv3LinkLsdbAdvertisement), Bytes(mk_link(7)));
  c.Add(fmt::format("{}.9.0.8.167772162.9", kOspfv3LinkLsdbAdvertisement), Bytes(mk_link(9)));

  auto r = DiscoverOSPFv3(Context::Background(), c, {}, Quiet());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RouterID, "10.0.0.1");
  EXPECT_EQ(r->Areas, (std::vector<std::string>{"0.0.0.0", "0.0.0.1"}));
  ASSERT_EQ(r->AreaLSDBs.size(), 2u);
  // area 0: router, external, link (interface 9 has no area); area 1 (stub): router, link
  EXPECT_EQ(r->AreaLSDBs["0.0.0.0"]->Count(), 3u);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.1"]->Count(), 2u);
  EXPECT_EQ(*r->AreaLSACounts, (std::map<std::string, int64_t>{{"0.0.0.0", 1}, {"0.0.0.1", 1}}));
  EXPECT_EQ(*r->IfIPv6Map, (std::map<int, std::string>{{3, "2001:db8::1"}, {7, "fe80::1"}}));
  EXPECT_EQ(*r->NbrIfIndexMap, (std::map<std::string, int>{{"10.0.0.2", 3}, {"10.0.0.3", 7}}));
  for (const auto& n : r->Neighbors) {
    EXPECT_EQ(n.AreaID, n.RouterID == "10.0.0.2" ? "0.0.0.0" : "0.0.0.1");
    EXPECT_EQ(n.State, n.RouterID == "10.0.0.2" ? 8 : 0);
  }

  // When the import-type walk fails, externals go to every area.
  c.fail_root = std::string(kOspfv3AreaImportAsExtern);
  auto all = DiscoverOSPFv3(Context::Background(), c, {}, Quiet());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->AreaLSDBs["0.0.0.1"]->Count(), 3u);

  // A scope restricts the area and link scopes, never the AS scope.
  c.fail_root.clear();
  auto scoped = DiscoverOSPFv3(Context::Background(), c, {"0.0.0.1"}, Quiet());
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->AreaLSDBs["0.0.0.1"]->Count(), 2u);
  // The stub area takes no externals, so they land in a database of the backbone.
  EXPECT_EQ(scoped->AreaLSDBs["0.0.0.0"]->Count(), 1u);
}

TEST(OSPFv3Discovery, MetadataOnlyWithoutAnyLSA) {
  FixtureClient c;
  c.Add(std::string(kOspfv3RouterID), uint64_t{0x0a000001}, ber::kUinteger32);
  c.Add(std::string(kOspfv3AreaSPFRuns) + ".0", uint64_t{3}, ber::kCounter32);
  c.Add(std::string(kOspfv3IfAreaID) + ".3.0", uint64_t{0}, ber::kUinteger32);
  c.Add(std::string(kOspfv3NbrAddress) + ".3.0.167772162", V6({0xfe, 0x80}, 2));
  auto r = DiscoverOSPFv3(Context::Background(), c, {"0.0.0.0"}, Quiet());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AreaLSDBs["0.0.0.0"]->Count(), 2u);  // the local router and its neighbour
}

}  // namespace
}  // namespace lantix::ospfsnmp
