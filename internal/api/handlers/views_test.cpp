// The protocol views on a migrated PostgreSQL database: the route lists' parameters,
// exclusions and header, the interface merge and stub counts, the rebuilt LSDB (from
// rows in memory and through the store, live and at a past time), the IS-IS LSP
// listing, the address families and their failure answers, SRv6 and EIGRP, and the
// 500 answers of failing reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

using nlohmann::json;
using store::postgres::Args;

// A well-formed UUID that no row is expected to have. It passes the format checks and reaches the
// store, so it shows the answer for an unknown ID (an empty list or a 404), apart from the answer
// for a malformed one.
constexpr const char* kNoSuchID = "0b7e2d4a-3c1f-4e5a-9b8c-7d6e5f4a3b2c";

// ---- the interface merge, in memory ----

store::Interface Row(std::string device, std::string area, std::string ip, std::string mask, std::string name,
                     int cost, std::optional<int> index = std::nullopt) {
  store::Interface i;
  i.ID = device + ip;
  i.DeviceID = std::move(device);
  i.AreaID = std::move(area);
  i.IPAddress = std::move(ip);
  i.Mask = std::move(mask);
  i.IfName = std::move(name);
  i.Cost = cost;
  i.IfIndex = index;
  return i;
}

// Checks which rows count as one port. The key is the device, the label of the area and the
// interface name, with the index standing in when there is no name. Labels are compared, not area
// IDs, so a0 and b0 fold together while a1 stays apart.
TEST(MergeInterfaces, FoldsTheRowsOfOnePort) {
  const std::unordered_map<std::string, std::string> labels = {
      {"a0", "0.0.0.0"}, {"b0", "0.0.0.0"}, {"a1", "0.0.0.1"}};
  struct Case {
    std::string name;
    std::vector<store::Interface> rows;
    // Per merged row: ip_address, ip_address_v6, mask_v6, cost, if_name.
    std::vector<std::tuple<std::string, std::string, std::string, int, std::string>> want;
  };
  // The other way a row can hold an IPv6 address: in its own column with a numeric prefix length,
  // beside the IPv4 address. The length 64 has to come out as the text "/64", the same form as a
  // mask taken from a separate IPv6 row.
  store::Interface v6_in_second = Row("d", "a0", "10.0.0.1", "255.255.255.252", "Gi0/0", 10);
  v6_in_second.IPv6Address = "2001:db8::1";
  v6_in_second.IPv6PrefixLen = 64;
  // The cost cases pin down that zero means unknown: the lowest non-zero cost wins, so 10 and 5
  // give 5 and 0 and 7 give 7, and zero remains when no row has anything better. A plain minimum
  // would answer 0 for the second pair.
  const std::vector<Case> cases = {
      {"IPv4 then IPv6 in ip_address, two instances with the same label",
       {Row("d", "a0", "10.0.0.1", "255.255.255.252", "Gi0/0", 10), Row("d", "b0", "2001:db8::1", "/64", "Gi0/0", 10)},
       {{"10.0.0.1", "2001:db8::1", "/64", 10, "Gi0/0"}}},
      {"IPv6 first: the IPv4 row still fills ip_address",
       {Row("d", "a0", "2001:db8::1", "/64", "Gi0/0", 10), Row("d", "a0", "10.0.0.1", "255.255.255.252", "Gi0/0", 10)},
       {{"10.0.0.1", "2001:db8::1", "/64", 10, "Gi0/0"}}},
      {"the first IPv4 address wins",
       {Row("d", "a0", "10.0.0.1", "m", "Gi0/0", 0), Row("d", "a0", "10.0.0.9", "m", "Gi0/0", 0)},
       {{"10.0.0.1", "", "", 0, "Gi0/0"}}},
      {"ipv6_address column with its prefix length", {v6_in_second}, {{"10.0.0.1", "2001:db8::1", "/64", 10, "Gi0/0"}}},
      {"costs 10 and 5 give 5", {Row("d", "a0", "10.0.0.1", "m", "e0", 10), Row("d", "a0", "", "", "e0", 5)},
       {{"10.0.0.1", "", "", 5, "e0"}}},
      {"costs 0 and 7 give 7", {Row("d", "a0", "10.0.0.1", "m", "e0", 0), Row("d", "a0", "", "", "e0", 7)},
       {{"10.0.0.1", "", "", 7, "e0"}}},
      {"costs 0 and 0 stay 0", {Row("d", "a0", "10.0.0.1", "m", "e0", 0), Row("d", "a0", "", "", "e0", 0)},
       {{"10.0.0.1", "", "", 0, "e0"}}},
      {"index 3 without a name is #3, apart from the named row",
       {Row("d", "a0", "10.0.0.1", "m", "", 1, 3), Row("d", "a0", "10.0.0.2", "m", "Gi0/3", 1, 3),
        Row("d", "a0", "10.0.0.3", "m", "", 1, 3)},
       {{"10.0.0.1", "", "", 1, ""}, {"10.0.0.2", "", "", 1, "Gi0/3"}}},
      {"neither name nor index: one key per device and label",
       {Row("d", "a0", "10.0.0.1", "m", "", 4), Row("d", "a0", "10.0.0.2", "m", "", 3), Row("e", "a0", "10.0.0.3", "m", "", 2)},
       {{"10.0.0.1", "", "", 3, ""}, {"10.0.0.3", "", "", 2, ""}}},
      {"the same port in areas 0.0.0.0 and 0.0.0.1 stays two rows",
       {Row("d", "a0", "10.0.0.1", "m", "e0", 1), Row("d", "a1", "10.0.0.1", "m", "e0", 1)},
       {{"10.0.0.1", "", "", 1, "e0"}, {"10.0.0.1", "", "", 1, "e0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::Interface> rows = c.rows;
    auto merged = mergeInterfaces(rows, labels);
    // Fatal, because the loop below uses the same index into the wanted rows; with more merged
    // rows than wanted ones it would read past the end.
    ASSERT_EQ(merged.size(), c.want.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      const auto& [ip, v6, mask6, cost, name] = c.want[i];
      json j = mergedInterfaceJSON(merged[i]);
      EXPECT_EQ(j["ip_address"], ip);
      EXPECT_EQ(j.value("ip_address_v6", ""), v6);
      EXPECT_EQ(j.value("mask_v6", ""), mask6);
      EXPECT_EQ(j["cost"], cost);
      EXPECT_EQ(j.value("if_name", ""), name);
      // The checks with a default value cannot tell a missing key from an empty string. This one
      // can: a port without an IPv6 address must not have the key at all.
      EXPECT_EQ(j.contains("ip_address_v6"), !v6.empty());
    }
  }
}

// All three rows have index 7 and no name, so they fold into one port. The first row gives the ID
// and the link type, and a field it lacks is filled from the next row that has it.
TEST(MergeInterfaces, NamesAndTimersComeFromTheFirstRowThatHasThem) {
  store::Interface a = Row("d", "a0", "10.0.0.1", "m", "", 5, 7);
  store::Interface b = Row("d", "a0", "", "", "", 9, 7);
  b.IfAlias = "uplink";
  b.OSPFHelloInterval = 10;
  b.SpeedMbps = 1000;
  b.LinkType = "transit";  // not taken: the first row's link type stays
  a.LinkType = "point-to-point";
  // Copied from b before its alias changes, so the alias is the one field in which c differs. If
  // later rows overwrote earlier ones, the merged alias would read "later" instead of "uplink".
  store::Interface c = b;
  c.IfAlias = "later";
  std::vector<store::Interface> rows = {a, b, c};
  auto merged = mergeInterfaces(rows, {{"a0", "0.0.0.0"}});
  ASSERT_EQ(merged.size(), 1u);
  json j = mergedInterfaceJSON(merged[0]);
  EXPECT_EQ(j["if_alias"], "uplink");
  EXPECT_EQ(j["ospf_hello_interval"], 10);
  EXPECT_EQ(j["speed_mbps"], 1000);
  EXPECT_EQ(j["link_type"], "point-to-point");
  EXPECT_EQ(j["id"], a.ID);
  // The costs are 5, 9 and 9, so the lowest is that of the first row.
  EXPECT_EQ(j["cost"], 5);
}

// ---- the LSDB rebuild, in memory ----

store::Device Router(std::string id, std::string rid, std::string host) {
  store::Device d;
  d.ID = std::move(id);
  d.RouterID = std::move(rid);
  d.Hostname = std::move(host);
  return d;
}

// Builds a stored LSA header with a fixed checksum and no age or update time; a test about ages
// sets those two itself. The type is the OSPF LSA type number: 1 router, 2 network, 3 and 4
// summaries, 5 external, 7 NSSA.
store::LSDBHeader Header(std::string area, int type, std::string lsid, std::string adv, int64_t seq) {
  store::LSDBHeader h;
  h.AreaID = std::move(area);
  h.LSAType = type;
  h.LSID = std::move(lsid);
  h.AdvRouter = std::move(adv);
  h.SeqNumber = seq;
  h.Checksum = 0x1a2b;
  return h;
}

TEST(LSDBRebuild, HelpersFollowTheLinkStateIDRules) {
  // The prefix length is cut off for the key, since a header is stored under the bare link state
  // ID while the rebuilt LSA shows the prefix with its length.
  EXPECT_EQ(lsdbHeaderKey(3, "10.1.0.0/24", "2.2.2.2"), "3:10.1.0.0:2.2.2.2");
  EXPECT_EQ(lsdbHeaderKey(1, "1.1.1.1", "1.1.1.1"), "1:1.1.1.1:1.1.1.1");
  const std::vector<std::pair<std::string, std::string>> appendix_e = {
      {"10.1.0.0/24", "10.1.0.255"}, {"10.1.0.0/16", "10.1.255.255"}, {"10.1.2.3/32", "10.1.2.3"},
      {"0.0.0.0/0", "255.255.255.255"}, {"10.1.0.0", ""}, {"10.1.0.0/33", ""}, {"10.1.0/24", ""},
      {"2001:db8::/32", ""}, {"x/24", ""}};
  for (const auto& [in, want] : appendix_e) EXPECT_EQ(appendixELSID(in), want) << in;
  EXPECT_EQ(transitSegmentKey("10.0.12.7", "255.255.255.0"), "10.0.12.0/255.255.255.0");
  EXPECT_EQ(transitSegmentKey("2001:db8::1:2", "ffff:ffff:ffff:ffff::"), "2001:db8::/ffff:ffff:ffff:ffff::");
  EXPECT_EQ(transitSegmentKey("bogus", "255.255.255.0"), "255.255.255.0");
}

// Feeds the rebuild one small area from memory and checks each kind of LSA it produces, along with
// the stored header it attaches. No database takes part, so a failure here points at buildLSDB or
// lsdbResponseJSON.
TEST(LSDBRebuild, RoutersSegmentsSummariesAndExternals) {
  const std::vector<store::Device> devices = {Router("d1", "1.1.1.1", "r1"), Router("d2", "2.2.2.2", "r2"),
                                              Router("d3", "3.3.3.3", "r3")};
  // Each interface lies in area A with a /24 mask, so whether two of them share a segment is
  // decided by their addresses, and the peer names the router at the other end or the designated
  // router.
  auto If = [](std::string dev, std::string ip, std::string peer, std::string type, int cost, std::string name) {
    store::Interface i = Row(std::move(dev), "A", std::move(ip), "255.255.255.0", std::move(name), cost);
    i.PeerID = std::move(peer);
    i.LinkType = std::move(type);
    return i;
  };
  const std::vector<store::Interface> ifaces = {
      // A segment of three routers whose interfaces all name r3 as designated router.
      If("d1", "10.0.123.1", "3.3.3.3", "transit", 10, "eth1"),
      If("d2", "10.0.123.2", "3.3.3.3", "transit", 10, "eth1"),
      If("d3", "10.0.123.3", "3.3.3.3", "transit", 10, "eth1"),
      // A link without a type: a transit link of its router, but no network LSA.
      If("d1", "10.0.12.1", "2.2.2.2", "", 5, "eth2"),
      // A designated router outside the scope.
      If("d2", "10.0.29.2", "9.9.9.9", "transit", 7, "eth3"),
      // No peer: no link.
      If("d3", "10.0.3.1", "", "transit", 1, "lo"),
  };
  std::vector<store::StubNetwork> stubs(1);
  stubs[0].DeviceID = "d1";
  stubs[0].Network = "192.168.1.0/24";
  stubs[0].Cost = 1;
  std::vector<store::InterAreaRoute> ia(2);
  ia[0].Network = "10.1.0.0/24";  // header stored under its Appendix E ID
  ia[0].AdvRouter = "2.2.2.2";
  ia[0].AreaID = "A";
  ia[1].Network = "10.2.0.0/24";  // header stored as the network address
  ia[1].AdvRouter = "7.7.7.7";
  ia[1].AreaID = "A";
  std::vector<store::ASBREntry> asbr(1);
  asbr[0].ASBRID = "3.3.3.3";
  asbr[0].AdvRouter = "2.2.2.2";
  asbr[0].AreaID = "A";
  // The first route has a tag and a forwarding address and the second has neither, but is flagged
  // NSSA. The flag decides the list it lands in, and the missing forwarding address has to come
  // out as an empty string, not as an absent key.
  std::vector<store::ExternalRouteEvidence> ext(2);
  ext[0].Network = "172.16.0.0/16";
  ext[0].AdvRouter = "3.3.3.3";
  ext[0].AreaID = "A";
  ext[0].MetricType = 2;
  ext[0].Tag = 42;
  ext[0].FwdAddr = "10.0.123.3";
  ext[1].Network = "172.17.0.0/16";
  ext[1].AdvRouter = "3.3.3.3";
  ext[1].AreaID = "A";
  ext[1].IsNSSA = true;
  const std::vector<store::LSDBHeader> area_a = {
      Header("A", 1, "1.1.1.1", "1.1.1.1", 0x80000011), Header("A", 1, "2.2.2.2", "2.2.2.2", 0x80000012),
      Header("A", 2, "10.0.123.3", "3.3.3.3", 0x80000013), Header("A", 3, "10.1.0.255", "2.2.2.2", 0x80000014),
      Header("A", 3, "10.2.0.0", "7.7.7.7", 0x80000015), Header("A", 4, "3.3.3.3", "2.2.2.2", 0x80000016),
      Header("A", 5, "172.16.0.0", "3.3.3.3", 0x80000017), Header("A", 7, "172.17.0.0", "3.3.3.3", 0x80000018)};
  // r2's router LSA is stored in a second area too.
  const std::vector<store::LSDBHeader> area_b = {Header("B", 1, "2.2.2.2", "2.2.2.2", 0x80000099)};

  // The inputs hold addresses of the vectors above, so those vectors must stay alive and unchanged
  // in place until the last buildLSDB call of this test.
  LSDBInputs in;
  in.devices = &devices;
  in.interfaces = &ifaces;
  in.stubs = &stubs;
  in.inter_area = &ia;
  in.asbr = &asbr;
  in.external = &ext;
  in.headers = {&area_a, &area_b};
  in.name_mode = "hostname";
  const Time now = Now();
  json j = lsdbResponseJSON(buildLSDB(in), "", now);

  ASSERT_EQ(j["router_lsas"].size(), 3u);
  const json& r1 = j["router_lsas"][0];
  EXPECT_EQ(r1["link_state_id"], "1.1.1.1");
  EXPECT_EQ(r1["hostname"], "r1");
  // Two transit links, eth1 and the untyped eth2, and then the stub network, which comes after the
  // interfaces.
  EXPECT_EQ(r1["link_count"], 3);
  EXPECT_EQ(r1["links"][0], json({{"link_type", "transit"}, {"link_id", "3.3.3.3"}, {"link_data", "10.0.123.1"},
                                  {"metric", 10}, {"if_name", "eth1"}}));
  EXPECT_EQ(r1["links"][1]["link_type"], "transit");  // empty link type
  EXPECT_EQ(r1["links"][2], json({{"link_type", "stub"}, {"link_id", "192.168.1.0/24"},
                                  {"link_data", "192.168.1.0/24"}, {"metric", 1}}));
  EXPECT_EQ(r1["header"]["seq_number"], 0x80000011);
  // Stored in two areas of the scope: no header.
  EXPECT_FALSE(j["router_lsas"][1].contains("header"));
  // For r3 just eth1 counts, as lo has no peer.
  EXPECT_EQ(j["router_lsas"][2]["link_count"], 1);

  ASSERT_EQ(j["network_lsas"].size(), 2u);
  const json& seg = j["network_lsas"][0];
  // The link state ID is the designated router's own address on the segment, taken from the
  // interface of r3 and not from the first interface listed.
  EXPECT_EQ(seg["link_state_id"], "10.0.123.3");
  EXPECT_EQ(seg["adv_router"], "3.3.3.3");
  EXPECT_EQ(seg["hostname"], "r3");
  EXPECT_EQ(seg["attached_routers"], json({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(seg["header"]["seq_number"], 0x80000013);
  const json& outside = j["network_lsas"][1];
  EXPECT_EQ(outside["link_state_id"], "10.0.29.2");
  EXPECT_EQ(outside["hostname"], "9.9.9.9");
  EXPECT_EQ(outside["attached_routers"], json({"2.2.2.2", "9.9.9.9"}));
  EXPECT_FALSE(outside.contains("header"));

  ASSERT_EQ(j["summary_lsas"].size(), 2u);
  EXPECT_EQ(j["summary_lsas"][0]["link_state_id"], "10.1.0.0/24");
  EXPECT_EQ(j["summary_lsas"][0]["header"]["seq_number"], 0x80000014);
  EXPECT_EQ(j["summary_lsas"][0]["hostname"], "r2");
  EXPECT_EQ(j["summary_lsas"][1]["header"]["seq_number"], 0x80000015);
  EXPECT_EQ(j["summary_lsas"][1]["hostname"], "7.7.7.7");
  EXPECT_EQ(j["asbr_summaries"][0]["header"]["seq_number"], 0x80000016);
  ASSERT_EQ(j["external_lsas"].size(), 1u);
  EXPECT_EQ(j["external_lsas"][0]["fwd_addr"], "10.0.123.3");
  EXPECT_EQ(j["external_lsas"][0]["tag"], 42);
  EXPECT_EQ(j["external_lsas"][0]["header"]["seq_number"], 0x80000017);
  EXPECT_FALSE(j["external_lsas"][0].contains("routing_exclusion"));
  ASSERT_EQ(j["nssa_externals"].size(), 1u);
  EXPECT_EQ(j["nssa_externals"][0]["fwd_addr"], "");
  EXPECT_EQ(j["nssa_externals"][0]["header"]["seq_number"], 0x80000018);
  // The terms follow the lists: routers, networks, summaries, ASBR summaries, externals and NSSA
  // externals, 10 in all.
  EXPECT_EQ(j["summary"]["total"], 3 + 2 + 2 + 1 + 1 + 1);
  EXPECT_FALSE(j.contains("notice"));

  // With only the second area's headers in scope, r2's header is unique again.
  in.headers = {&area_b};
  // The same inputs are rebuilt with one field changed, which shows that the header of r2 was left
  // out above because two areas had it and not because its key failed to match.
  json only_b = lsdbResponseJSON(buildLSDB(in), "", now);
  EXPECT_EQ(only_b["router_lsas"][1]["header"]["seq_number"], 0x80000099);
}

TEST(LSDBRebuild, SortsAsTextCapsAndAgesHeaders) {
  std::vector<store::Device> devices;
  for (std::string rid : {"10.0.0.2", "10.0.0.10", "10.0.0.1", "10.0.0.3", "10.0.0.20"})
    devices.push_back(Router("d" + rid, rid, ""));
  std::vector<store::LSDBHeader> headers = {Header("A", 1, "10.0.0.1", "10.0.0.1", 1),
                                            Header("A", 1, "10.0.0.10", "10.0.0.10", 2)};
  const Time now = Now();
  // An age shown is the stored age plus the time since the update, held at 3600, the OSPF maximum
  // age. Here 10 + 4000 passes the maximum and is cut to 3600, while 100 + 30 gives 130.
  headers[0].UpdatedAt = now - std::chrono::seconds(4000);
  headers[0].LSAge = 10;
  headers[1].UpdatedAt = now - std::chrono::seconds(30);
  headers[1].LSAge = 100;
  // Just the devices and headers are filled in. The rebuild has to cope with the other inputs
  // being unset, and it then answers empty lists.
  LSDBInputs in;
  in.devices = &devices;
  in.headers = {&headers};
  in.lsa_limit = 2;
  json j = lsdbResponseJSON(buildLSDB(in), "", now);
  ASSERT_EQ(j["router_lsas"].size(), 2u);
  EXPECT_EQ(j["router_lsas"][0]["link_state_id"], "10.0.0.1");
  EXPECT_EQ(j["router_lsas"][1]["link_state_id"], "10.0.0.10");  // text order
  EXPECT_EQ(j["router_lsas"][0]["header"]["ls_age"], 3600);
  EXPECT_EQ(j["router_lsas"][1]["header"]["ls_age"], 130);
  EXPECT_EQ(j["router_lsas"][0]["hostname"], "10.0.0.1");  // no host name: the router ID
  EXPECT_EQ(j["summary"]["router_lsas"], 2);
  // The full count appears next to a list that was cut, here 2 shown of 5, and the total adds up
  // the full counts. A list that was not cut, such as the network LSAs, has no such key.
  EXPECT_EQ(j["summary"]["router_lsas_full"], 5);
  EXPECT_EQ(j["summary"]["total"], 5);
  EXPECT_FALSE(j["summary"].contains("network_lsas_full"));
  EXPECT_EQ(j["router_lsas"][0]["links"], json::array());
}

// ---- through the store ----

class ViewsHTTP : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), *url_, logging::Logger(quiet));
    // A fatal failure leaves just this function, with store_ still null. SetUp therefore wraps the
    // call to stop the test, and the SetUp of the next test tries to open the store again.
    ASSERT_TRUE(st) << st.error().message();
    // Ownership passes to the static pointer, which is held until the process ends, so no test may
    // delete the store or count on an empty database.
    store_ = st->release();
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "protocol-views-secret-of-32-byte";
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    // Cut to whole seconds, so the times written relative to it are whole too and the ages worked
    // out from them are exact, such as a lifetime of 1200 less 100 seconds giving 1100.
    now_ = std::chrono::floor<std::chrono::seconds>(Now());
    Options opts;
    // Reads the member at each call instead of copying the time, so a test can move now_ forward
    // after SetUp and the handlers follow. The handlers keep a pointer to this fixture, which owns
    // them.
    opts.clock = [this] { return now_; };
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet), opts);
    static int n = 0;
    // Other suites of this program name their hierarchies by the process too.
    suffix_ = "views-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  store::ResolvedHierarchy Chain(const std::string& label, const std::string& type = "normal",
                                 const std::string& protocol = "ospfv2") {
    // Network, domain and process are the same for each call within a test, so two calls that
    // differ in label give two areas side by side under one network. A different protocol gives a
    // different protocol instance.
    store::HierarchySpec chain;
    chain.NetworkName = "net-" + suffix_;
    chain.ASN = 65010;
    chain.DomainName = "rd-" + suffix_;
    chain.DomainType = "global";
    chain.Protocol = protocol;
    chain.ProcessID = "1";
    chain.AddressFamily = "ipv4";
    chain.AreaID = label;
    chain.AreaType = type;
    auto r = store_->EnsureHierarchy(bg_, chain);
    // Not a fatal check, since those need a function returning void. After a failure the caller
    // gets a hierarchy with empty IDs, and the test goes on already marked as failed.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : store::ResolvedHierarchy{};
  }

  store::Device Device(const std::string& rid, const std::string& hostname, const std::string& area,
                       const std::string& label, const std::string& system_id = "") {
    store::Device d;
    d.RouterID = rid;
    d.Hostname = hostname;
    d.SystemID = system_id;
    // Has to come before the membership, because the upsert fills in d.ID, which the membership
    // refers to. Called again with the same router ID and another area, this helper adds a
    // membership and not a second device.
    auto st = store_->UpsertDevice(bg_, d, "ospfv2");
    EXPECT_TRUE(st) << st.error().message();
    store::DeviceAreaMembership m;
    m.DeviceID = d.ID;
    m.AreaID = area;
    m.AreaLabel = label;
    m.Role = "internal";
    m.Protocol = "ospfv2";
    EXPECT_TRUE(store_->UpsertDeviceAreaMembership(bg_, m));
    return d;
  }

  store::InterAreaRoute InterArea(const std::string& area, const store::Device& d, const std::string& net, int metric) {
    // The advertising router and the device are both taken from d, so the row can be joined to its
    // display name when d is in the scope's graph.
    store::InterAreaRoute r;
    r.Network = net;
    r.AdvRouter = d.RouterID;
    r.DeviceID = d.ID;
    r.Metric = metric;
    r.AreaID = area;
    EXPECT_TRUE(store_->UpsertInterAreaRoute(bg_, r));
    return r;
  }

  store::ExternalRoute External(const std::string& area, const store::Device& d, const std::string& net, int metric,
                                bool nssa = false) {
    // Metric type and tag are the same for each route made here; the tests vary the network, the
    // metric and above all the area and the NSSA flag, which together decide whether the area type
    // forbids the route.
    store::ExternalRoute r;
    r.Network = net;
    r.AdvRouter = d.RouterID;
    r.DeviceID = d.ID;
    r.MetricType = 2;
    r.Metric = metric;
    r.Tag = 7;
    r.IsNSSA = nssa;
    r.AreaID = area;
    auto st = store_->UpsertExternalRoute(bg_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  void Exec(const std::string& sql, const Args& args = Args()) {
    auto st = store_->Exec(bg_, sql, args);
    // The check is fatal for this helper alone: the calling test is marked as failed but carries
    // on with its next statement.
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  // An area scope that resolves to no area: a routing domain without instances.
  std::string EmptyDomain(const store::ResolvedHierarchy& c) {
    auto rd = store_->QueryRow(bg_, "INSERT INTO routing_domain (as_id, name, type) VALUES ($1::uuid, $2, 'global') "
                                    "RETURNING id::text",
                               Args(c.ASID, "empty-" + suffix_ + "-" + std::to_string(++empty_domains_)));
    EXPECT_TRUE(rd) << rd.error().message();
    std::string id;
    if (rd) {
      EXPECT_TRUE(rd->Scan(id));
    }
    return id;
  }

  Response Get(void (ViewsHandler::*fn)(Request&, Response&), const std::string& query,
               std::vector<std::pair<std::string, std::string>> params = {}, Context ctx = Context::Background()) {
    // Calls the handler directly, without a router in between, so path parameters such as deviceID
    // have to be passed in by the test. The context is a parameter so that a test can hand in one
    // that has already ended.
    Request req;
    req.method = "GET";
    req.query = query;
    req.params = std::move(params);
    req.ctx = ctx;
    Response res;
    (h_->Of<ViewsHandler>().*fn)(req, res);
    return res;
  }

  // Parses without exceptions: a body that is no JSON gives a discarded value, and the comparison
  // that follows fails instead of the test ending in a throw.
  static json Body(const Response& r) { return json::parse(r.body, nullptr, false); }
  static std::string Message(const Response& r) {
    auto j = Body(r);
    // Anything but an error object gives an empty string, so a table of cases can expect "" for
    // its successful rows.
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
  static std::vector<std::string> Column(const json& rows, const char* key) {
    std::vector<std::string> out;
    // A row without the key adds an empty string, so the column keeps the length and order of the
    // rows and a missing value shows up in the comparison.
    for (const auto& r : rows) out.push_back(r.value(key, ""));
    return out;
  }

  static inline std::string* url_ = nullptr;
  // Static, because googletest builds a new fixture object for each test while the opened store
  // has to outlast them. The handlers in h_ are made anew per test and refer to this store.
  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
  Context bg_ = Context::Background();
  std::string suffix_;
  Time now_{};
  int empty_domains_ = 0;
};

// Covers the inter-area list end to end: the paging, sorting and searching parameters, the
// refusals, and then the by-network form, the form as of a time and the summary, all on the same
// four routes.
TEST_F(ViewsHTTP, InterAreaListParametersAndForms) {
  auto c = Chain("0.0.0.0");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  store::Device ghost;  // advertising router that is no device of the scope's graph
  ghost.RouterID = "8.8.8.8";
  // Stored without an area membership, which is what keeps this router out of the area's graph.
  // Its route is still listed, but without a display name.
  ASSERT_TRUE(store_->UpsertDevice(bg_, ghost, "ospfv2"));
  InterArea(c.AreaID, r1, "10.1.0.0/24", 30);
  InterArea(c.AreaID, r1, "10.2.0.0/24", 10);
  InterArea(c.AreaID, r1, "10.10.0.0/16", 20);
  InterArea(c.AreaID, ghost, "10.1.0.0/24", 5);
  const std::string area = "area_id=" + c.AreaID;
  const std::string empty = "rd_id=" + EmptyDomain(c);

  struct Case {
    std::string query;
    int status;
    std::vector<std::string> networks;  // in order; a message for 400
    // A total of -1 means that it equals the number of networks listed. Only a case whose page is
    // shorter than the result has to name it, such as limit=1&offset=2 with a total of 4.
    int64_t limit = 100, offset = 0, total = -1;
  };
  // A limit of 0, -5 or abc falls back to 100, a negative offset to 0, and 20000 is cut to 10000.
  // An unknown sort column falls back to the network, yet keeps its direction. Only lower-case
  // desc reverses: with DESC the metrics run 5, 10, 20, 30. A leading ! (%21) negates the search,
  // a lone one filters nothing, and a regex that does not compile matches no rows instead of
  // failing.
  const std::vector<Case> cases = {
      {area, 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}},
      {area + "&limit=0", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}},
      {area + "&limit=-5&offset=-1", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}},
      {area + "&limit=abc", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}},
      {area + "&limit=20000", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}, 10000},
      {area + "&limit=1&offset=2", 200, {"10.10.0.0/16"}, 1, 2, 4},
      {area + "&sort=metric&sort_dir=desc", 200, {"10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24", "10.1.0.0/24"}},
      {area + "&sort=metric&sort_dir=DESC", 200, {"10.1.0.0/24", "10.2.0.0/24", "10.10.0.0/16", "10.1.0.0/24"}},
      {area + "&sort=bogus;DROP&sort_dir=desc", 200, {"10.2.0.0/24", "10.10.0.0/16", "10.1.0.0/24", "10.1.0.0/24"}},
      {area + "&search=%2110.1", 200, {"10.2.0.0/24"}},
      {area + "&search=%21", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16", "10.2.0.0/24"}},
      {area + "&search=10.1&search_mode=regex", 200, {"10.1.0.0/24", "10.1.0.0/24", "10.10.0.0/16"}},
      {area + "&search=(10.1&search_mode=regex", 200, {}},
      {area + "&search=%5E10%5C.2&search_mode=regex", 200, {"10.2.0.0/24"}},
      {area + "&search=nothing", 200, {}},
      {area + "&at=yesterday", 400, {"invalid at parameter: "}},
      {area + "&at=" + FormatRFC3339(now_ + std::chrono::hours(1)), 400, {"at parameter must not be in the future"}},
      {empty + "&at=yesterday", 200, {}},
      {"", 400, {"area_ids, area_id, pi_id, rd_id, or network_id query parameter is required"}},
      {"area_ids=x", 400, {"area_ids must contain valid UUIDs"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Response r = Get(&ViewsHandler::ListInterAreaRoutes, tc.query);
    ASSERT_EQ(r.Status(), tc.status) << r.body;
    json j = Body(r);
    if (tc.status != 200) {
      // Compared over the length of the wanted text, since the message for an unreadable time goes
      // on after the colon with a detail that is not fixed here.
      EXPECT_EQ(Message(r).substr(0, tc.networks[0].size()), tc.networks[0]);
      continue;
    }
    EXPECT_EQ(Column(j["data"], "network"), tc.networks);
    EXPECT_EQ(j["limit"], tc.limit);
    EXPECT_EQ(j["offset"], tc.offset);
    // By default the wanted total is the number of rows listed, which also covers searches: the
    // total counts the rows after filtering.
    EXPECT_EQ(j["total"], tc.total >= 0 ? tc.total : static_cast<int64_t>(tc.networks.size()));
    EXPECT_FALSE(j["data"].empty() ? false : j["data"][0].contains("reported_by_collector_id"));
  }

  // By network: exact prefix, default order by metric, names and labels; `at` is
  // neither parsed nor used.
  Response by = Get(&ViewsHandler::ListInterAreaRoutes, area + "&network=10.1.0.0/24&at=garbage");
  ASSERT_EQ(by.Status(), 200) << by.body;
  json b = Body(by);
  ASSERT_EQ(b["data"].size(), 2u);
  // Without a sort parameter this form puts the lowest metric first, so the route of the unknown
  // router, with 5, comes before the one of r1, with 30.
  EXPECT_EQ(b["data"][0]["metric"], 5);
  EXPECT_FALSE(b["data"][0].contains("display_name"));  // not in the scope's graph
  EXPECT_EQ(b["data"][0]["area_label"], "0.0.0.0");
  EXPECT_EQ(b["data"][1]["display_name"], "r1");
  EXPECT_EQ(b["total"], 2);

  // At a time: the rows first seen by then, as a bare array in prefix order.
  Exec("UPDATE inter_area_route SET first_seen = $1::timestamptz - interval '1 hour' WHERE area_id = $2::uuid "
       "AND metric IN (10, 30)",
       Args(now_, c.AreaID));
  // The routes with metrics 10 and 30 were moved to an hour ago and the others were first seen
  // when the test began, so a time half an hour back has just the first two.
  Response at = Get(&ViewsHandler::ListInterAreaRoutes, area + "&at=" + FormatRFC3339(now_ - std::chrono::minutes(30)));
  ASSERT_EQ(at.Status(), 200) << at.body;
  EXPECT_EQ(Column(Body(at), "network"), (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24"}));

  // The summary: one row per prefix.
  Response sum = Get(&ViewsHandler::ListInterAreaRouteSummary, area + "&sort=routers&sort_dir=desc");
  ASSERT_EQ(sum.Status(), 200) << sum.body;
  json s = Body(sum);
  ASSERT_EQ(s["total"], 3);
  EXPECT_EQ(s["data"][0]["network"], "10.1.0.0/24");
  EXPECT_EQ(s["data"][0]["router_count"], 2);
  EXPECT_EQ(s["data"][0]["min_metric"], 5);
  EXPECT_EQ(s["data"][0]["max_metric"], 30);
  Response sum_empty = Get(&ViewsHandler::ListInterAreaRouteSummary, empty);
  EXPECT_EQ(Body(sum_empty), json({{"data", json::array()}, {"total", 0}, {"limit", 100}, {"offset", 0}}));
}

// Two of the five routes are forbidden by their area: the one in the totally stubby area, and the
// one in the NSSA that is not flagged as NSSA. They must be missing from each form of the list and
// still be counted in it.
TEST_F(ViewsHTTP, ExternalRoutesLeaveOutWhatTheAreaTypeForbids) {
  auto normal = Chain("0.0.0.0");
  auto stubby = Chain("0.0.0.1", "totally_stub");
  auto nssa = Chain("0.0.0.2", "nssa");
  auto r1 = Device("1.1.1.1", "r1", normal.AreaID, "0.0.0.0");
  External(normal.AreaID, r1, "172.16.0.0/16", 20);
  External(normal.AreaID, r1, "172.17.0.0/16", 10);
  External(stubby.AreaID, r1, "172.18.0.0/16", 10);  // excluded
  External(nssa.AreaID, r1, "172.19.0.0/16", 10, true);
  External(nssa.AreaID, r1, "172.20.0.0/16", 10);  // excluded
  const std::string scope =
      fmt::format("area_ids={},{},{}", normal.AreaID, stubby.AreaID, nssa.AreaID);
  const std::string empty = "rd_id=" + EmptyDomain(normal);

  struct Case {
    std::string query;
    std::vector<std::string> networks;
    bool envelope = true;
  };
  // Moves the routes back an hour, so that a time one minute ago has them and a time two hours ago
  // does not.
  Exec("UPDATE external_route SET first_seen = $1::timestamptz - interval '1 hour' WHERE device_id = $2::uuid",
       Args(now_, r1.ID));
  const std::string at = "&at=" + FormatRFC3339(now_ - std::chrono::minutes(1));
  const std::vector<Case> cases = {
      {scope, {"172.16.0.0/16", "172.17.0.0/16", "172.19.0.0/16"}},
      {scope + "&sort=metric&search=%21172.19", {"172.17.0.0/16", "172.16.0.0/16"}},
      {scope + at, {"172.16.0.0/16", "172.17.0.0/16", "172.19.0.0/16"}, false},
      {scope + at + "&with_exclusions=TRUE", {"172.16.0.0/16", "172.17.0.0/16", "172.19.0.0/16"}, false},
      {scope + at + "&with_exclusions=true", {"172.16.0.0/16", "172.17.0.0/16", "172.19.0.0/16"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Response r = Get(&ViewsHandler::ListExternalRoutes, tc.query);
    ASSERT_EQ(r.Status(), 200) << r.body;
    // Checked ahead of the split by form, because the bare array has the count nowhere else.
    EXPECT_EQ(r.headers.Get("X-Lantix-Excluded-External-Routes"), "2");
    json j = Body(r);
    if (!tc.envelope) {
      ASSERT_TRUE(j.is_array());
      EXPECT_EQ(Column(j, "network"), tc.networks);
      continue;
    }
    EXPECT_EQ(Column(j["data"], "network"), tc.networks);
    EXPECT_EQ(j["excluded_in_scope"], 2);
    EXPECT_EQ(j["total"], tc.networks.size());
  }
  // The time count only counts what was first seen by then.
  Response early = Get(&ViewsHandler::ListExternalRoutes,
                       scope + "&with_exclusions=true&at=" + FormatRFC3339(now_ - std::chrono::hours(2)));
  // Even with no rows the answer is the full envelope, since with_exclusions=true asks for it, and
  // the header is present with 0.
  ASSERT_EQ(early.Status(), 200) << early.body;
  EXPECT_EQ(Body(early)["excluded_in_scope"], 0);
  EXPECT_EQ(Body(early)["data"], json::array());
  EXPECT_EQ(early.headers.Get("X-Lantix-Excluded-External-Routes"), "0");

  // By network: decorated report rows with the protocol context.
  Response by = Get(&ViewsHandler::ListExternalRoutes, scope + "&network=172.19.0.0/16&at=bad");
  // The unreadable `at` is harmless here, as the by-network form does not parse it; without a
  // network the same kind of value gives the 400 at the end of this test.
  ASSERT_EQ(by.Status(), 200) << by.body;
  json b = Body(by);
  ASSERT_EQ(b["data"].size(), 1u);
  EXPECT_EQ(b["data"][0]["display_name"], "r1");
  EXPECT_EQ(b["data"][0]["area_label"], "0.0.0.2");
  EXPECT_EQ(b["data"][0]["is_nssa"], true);
  EXPECT_EQ(b["data"][0]["protocol_context"], fmt::format("net-{} / AS 65010 / rd-{} / ospfv2 1 ipv4", suffix_, suffix_));
  EXPECT_EQ(b["excluded_in_scope"], 2);
  // The excluded prefix is not found by network either.
  EXPECT_EQ(Body(Get(&ViewsHandler::ListExternalRoutes, scope + "&network=172.18.0.0/16"))["data"], json::array());

  Response sum = Get(&ViewsHandler::ListExternalRouteSummary, scope);
  ASSERT_EQ(sum.Status(), 200) << sum.body;
  EXPECT_EQ(sum.headers.Get("X-Lantix-Excluded-External-Routes"), "2");
  EXPECT_EQ(Body(sum)["excluded_in_scope"], 2);
  EXPECT_EQ(Column(Body(sum)["data"], "network"),
            (std::vector<std::string>{"172.16.0.0/16", "172.17.0.0/16", "172.19.0.0/16"}));

  // Both handlers answer an empty scope before looking at the rest of the query, so neither
  // complains about the unreadable time. The body is compared whole, which also fixes the default
  // limit of 100.
  for (auto fn : {&ViewsHandler::ListExternalRoutes, &ViewsHandler::ListExternalRouteSummary}) {
    Response e = Get(fn, empty + "&at=not-a-time");
    ASSERT_EQ(e.Status(), 200) << e.body;
    EXPECT_EQ(Body(e), json({{"data", json::array()}, {"total", 0}, {"limit", 100}, {"offset", 0},
                             {"excluded_in_scope", 0}}));
  }
  EXPECT_EQ(Get(&ViewsHandler::ListExternalRoutes, scope + "&at=nope").Status(), 400);
}

TEST_F(ViewsHTTP, ASBREntriesLiveAndAtATime) {
  auto c = Chain("0.0.0.0");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  // The metrics are not in the order of the addresses, so a list sorted by metric cannot be
  // mistaken for the default order.
  for (auto [asbr, metric] : {std::pair{"3.3.3.3", 10}, {"10.0.0.2", 5}, {"10.0.0.10", 7}}) {
    store::ASBREntry e;
    e.ASBRID = asbr;
    e.AdvRouter = r1.RouterID;
    e.DeviceID = r1.ID;
    e.Metric = metric;
    e.AreaID = c.AreaID;
    ASSERT_TRUE(store_->UpsertASBREntry(bg_, e));
  }
  const std::string area = "area_id=" + c.AreaID;
  Response live = Get(&ViewsHandler::ListASBREntries, area);
  ASSERT_EQ(live.Status(), 200) << live.body;
  // Ordered as addresses, not as text.
  EXPECT_EQ(Column(Body(live)["data"], "asbr_id"), (std::vector<std::string>{"3.3.3.3", "10.0.0.2", "10.0.0.10"}));
  Response sorted = Get(&ViewsHandler::ListASBREntries, area + "&sort=metric&search=10.0");
  EXPECT_EQ(Column(Body(sorted)["data"], "asbr_id"), (std::vector<std::string>{"10.0.0.2", "10.0.0.10"}));
  Response at = Get(&ViewsHandler::ListASBREntries, area + "&at=" + FormatRFC3339(now_ - std::chrono::hours(1)));
  ASSERT_EQ(at.Status(), 200) << at.body;
  // The entries were first seen during this test, so an hour earlier there are none, and the
  // answer is a bare empty array without an envelope.
  EXPECT_EQ(Body(at), json::array());
  EXPECT_EQ(Message(Get(&ViewsHandler::ListASBREntries, area + "&at=" + FormatRFC3339(now_ + std::chrono::hours(1)))),
            "at parameter must not be in the future");
}

// Follows interfaces and stub networks from the store to the answer. For interfaces the totals
// count stored rows while the data is merged per port; for stub networks the rows stay separate
// and the distinct prefixes are counted beside them.
TEST_F(ViewsHTTP, InterfacesMergePerPageAndStubsCountPrefixes) {
  auto c = Chain("0.0.0.0");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  auto r2 = Device("2.2.2.2", "r2", c.AreaID, "0.0.0.0");
  auto If = [&](const store::Device& d, const std::string& ip, int cost, int index) {
    store::Interface i;
    i.DeviceID = d.ID;
    i.AreaID = c.AreaID;
    i.IPAddress = ip;
    // The colon tells IPv6 from IPv4, so one helper can write both kinds of row, each with a mask
    // of its own family.
    i.Mask = ip.find(':') != std::string::npos ? "ffff:ffff:ffff:ffff::" : "255.255.255.0";
    i.Cost = cost;
    i.LinkType = "point-to-point";
    i.IfIndex = index;
    auto st = store_->UpsertInterface(bg_, i);
    EXPECT_TRUE(st) << st.error().message();
    return i;
  };
  If(r1, "10.0.12.1", 10, 1);
  If(r1, "2001:db8:12::1", 0, 101);  // the same port, its IPv6 row under the same name
  // The two rows of r1 have different indexes, 1 and 101, and become one port just through this
  // common name. The statement has to run after both are stored, as it updates the rows present at
  // that moment.
  Exec("UPDATE interface SET if_name = 'Gi0/1' WHERE device_id = $1::uuid", Args(r1.ID));
  If(r2, "10.0.12.2", 20, 1);
  If(r2, "10.0.23.2", 5, 2);
  const std::string area = "area_id=" + c.AreaID;
  Response all = Get(&ViewsHandler::ListInterfacesByArea, area);
  ASSERT_EQ(all.Status(), 200) << all.body;
  json j = Body(all);
  EXPECT_EQ(j["total"], 4);  // rows before merging
  ASSERT_EQ(j["data"].size(), 3u);
  EXPECT_EQ(j["data"][0]["ip_address"], "10.0.12.1");
  EXPECT_EQ(j["data"][0]["ip_address_v6"], "2001:db8:12::1");
  // The IPv6 row has cost 0, which counts as unknown, so the 10 of the IPv4 row is kept.
  EXPECT_EQ(j["data"][0]["cost"], 10);
  // A page of two rows that are one port answers one row.
  Response page = Get(&ViewsHandler::ListInterfacesByArea, area + "&search=10.0.12&limit=1&offset=1");
  ASSERT_EQ(page.Status(), 200) << page.body;
  EXPECT_EQ(Body(page)["data"].size(), 1u);
  EXPECT_EQ(Body(page)["limit"], 1);
  // The rows carry the time the database wrote them, which a slow set-up puts seconds
  // after the handler's clock was read: ask at a moment after all of them.
  now_ = std::chrono::ceil<std::chrono::seconds>(Now());
  Response at = Get(&ViewsHandler::ListInterfacesByArea, area + "&at=" + FormatRFC3339(now_));
  ASSERT_EQ(at.Status(), 200) << at.body;
  EXPECT_EQ(Body(at).size(), 3u);
  EXPECT_EQ(Body(Get(&ViewsHandler::ListInterfacesByArea, "rd_id=" + EmptyDomain(c) + "&at=x"))["total"], 0);

  Response dev = Get(&ViewsHandler::ListDeviceInterfaces, "", {{"deviceID", r1.ID}});
  ASSERT_EQ(dev.Status(), 200) << dev.body;
  // The view of a single device lists the stored rows as they are, so the port with two address
  // families shows up twice here.
  EXPECT_EQ(Body(dev).size(), 2u);  // not merged
  // An unknown but well-formed ID is an empty list, while the next line shows that text that is no
  // UUID is refused with a 400.
  EXPECT_EQ(Body(Get(&ViewsHandler::ListDeviceInterfaces, "", {{"deviceID", kNoSuchID}})), json::array());
  EXPECT_EQ(Get(&ViewsHandler::ListDeviceInterfaces, "", {{"deviceID", "1' OR '1'='1"}}).Status(), 400);

  // The same prefix on two routers, followed by one that only r2 has: three rows, but two distinct
  // prefixes.
  for (const auto* d : {&r1, &r2}) {
    store::StubNetwork s;
    s.Network = "192.168.0.0/24";
    s.DeviceID = d->ID;
    s.Cost = 1;
    s.AreaID = c.AreaID;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }
  store::StubNetwork lone;
  lone.Network = "192.168.9.0/24";
  lone.DeviceID = r2.ID;
  lone.Cost = 3;
  lone.AreaID = c.AreaID;
  ASSERT_TRUE(store_->UpsertStubNetwork(bg_, lone));
  Response stubs = Get(&ViewsHandler::ListStubNetworks, area + "&sort=cost&sort_dir=desc");
  ASSERT_EQ(stubs.Status(), 200) << stubs.body;
  json s = Body(stubs);
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["unique_prefixes"], 2);
  EXPECT_EQ(s["data"][0]["network"], "192.168.9.0/24");
  EXPECT_EQ(s["data"][0]["display_name"], "r2");
  EXPECT_EQ(s["data"][0]["area_label"], "0.0.0.0");
  EXPECT_FALSE(s["data"][0].contains("reported_by_collector_id"));
  Response filtered = Get(&ViewsHandler::ListStubNetworks, area + "&search=%21192.168.9");
  EXPECT_EQ(Body(filtered)["total"], 2);
  EXPECT_EQ(Body(filtered)["unique_prefixes"], 1);
  Response stubs_at = Get(&ViewsHandler::ListStubNetworks, area + "&at=" + FormatRFC3339(now_ - std::chrono::hours(1)));
  EXPECT_EQ(Body(stubs_at), json::array());
  Response stubs_empty = Get(&ViewsHandler::ListStubNetworks, "rd_id=" + EmptyDomain(c));
  // The answer for an empty scope is the common envelope, so clients cannot count on
  // unique_prefixes being there.
  EXPECT_FALSE(Body(stubs_empty).contains("unique_prefixes"));
}

// Runs the rebuild on rows read from the store, live and then as of a past time, and checks what
// the in-memory tests cannot: the limit parameter, the snapshots, the notices and the refusals.
TEST_F(ViewsHTTP, LSDBFromTheStoreLiveAndAtATime) {
  auto c = Chain("0.0.0.0");
  auto stubby = Chain("0.0.0.1", "stub");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  auto r2 = Device("2.2.2.2", "r2", c.AreaID, "0.0.0.0");
  // The same router again, now as a member of the stub area too. The answer still has two router
  // LSAs, not three.
  Device("2.2.2.2", "r2", stubby.AreaID, "0.0.0.1");
  InterArea(c.AreaID, r2, "10.1.0.0/24", 30);
  // A stub area forbids this route. The route list would leave it out, but the LSDB view shows it
  // and marks it with the reason and the area type.
  External(stubby.AreaID, r2, "172.18.0.0/16", 10);
  store::StubNetwork s;
  s.Network = "192.168.1.0/24";
  s.DeviceID = r1.ID;
  s.Cost = 10;
  s.AreaID = c.AreaID;
  ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, Header(c.AreaID, 1, "1.1.1.1", "1.1.1.1", 0x80000005)));
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, Header(c.AreaID, 3, "10.1.0.255", "2.2.2.2", 0x80000006)));
  // With a stored age of 3 and an update 4000 seconds ago the sum passes the maximum, so the age
  // is answered as 3600.
  Exec("UPDATE lsdb_header SET updated_at = $1::timestamptz - interval '4000 seconds', ls_age = 3 "
       "WHERE area_id = $2::uuid AND lsa_type = 1",
       Args(now_, c.AreaID));
  const std::string scope = fmt::format("area_ids={},{}", c.AreaID, stubby.AreaID);

  Response live = Get(&ViewsHandler::GetLSDB, scope);
  ASSERT_EQ(live.Status(), 200) << live.body;
  json j = Body(live);
  ASSERT_EQ(j["router_lsas"].size(), 2u);
  EXPECT_EQ(j["router_lsas"][0]["hostname"], "r1");
  EXPECT_EQ(j["router_lsas"][0]["links"][0]["link_id"], "192.168.1.0/24");
  EXPECT_EQ(j["router_lsas"][0]["header"]["seq_number"], 0x80000005);
  EXPECT_EQ(j["router_lsas"][0]["header"]["ls_age"], 3600);
  EXPECT_EQ(j["summary_lsas"][0]["header"]["seq_number"], 0x80000006);  // its Appendix E ID
  ASSERT_EQ(j["external_lsas"].size(), 1u);
  EXPECT_EQ(j["external_lsas"][0]["routing_exclusion"], "type5_area_type_conflict");
  EXPECT_EQ(j["external_lsas"][0]["area_type"], "stub");
  EXPECT_FALSE(j.contains("notice"));
  // Two router LSAs, one summary and one external; the stub network is a link of r1 and not an LSA
  // of its own.
  EXPECT_EQ(j["summary"]["total"], 4);

  Response capped = Get(&ViewsHandler::GetLSDB, scope + "&lsa_limit=1");
  EXPECT_EQ(Body(capped)["summary"]["router_lsas"], 1);
  EXPECT_EQ(Body(capped)["summary"]["router_lsas_full"], 2);
  // A limit that is zero, negative or no number means no limit, so nothing is cut and the key for
  // the full count stays away.
  for (std::string bad : {"0", "-3", "x"})
    EXPECT_FALSE(Body(Get(&ViewsHandler::GetLSDB, scope + "&lsa_limit=" + bad))["summary"].contains("router_lsas_full"));

  // At a time: the nearest snapshots, rows first seen by then, and the notice.
  auto g = store_->GetTopologyGraph(bg_, c.AreaID);
  ASSERT_TRUE(g) << g.error().message();
  store::TopologySnapshot snap;
  snap.AreaID = c.AreaID;
  snap.TopologyHash = 1;
  snap.TopologyData = *g;
  ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, snap));
  // The snapshot is stored first and then moved back ten minutes, so a request for five minutes
  // ago finds it and one for five hours ago does not.
  Exec("UPDATE topology_snapshot SET snapshot_time = $1::timestamptz - interval '10 minutes' WHERE area_id = $2::uuid",
       Args(now_, c.AreaID));
  // Only the stub network is given an older first_seen. The summary and the external route were
  // first seen just now, which is why both lists are empty at the past time while the stub link
  // remains.
  Exec("UPDATE stub_network SET first_seen = $1::timestamptz - interval '1 hour' WHERE area_id = $2::uuid",
       Args(now_, c.AreaID));
  Response past = Get(&ViewsHandler::GetLSDB, scope + "&at=" + FormatRFC3339(now_ - std::chrono::minutes(5)));
  ASSERT_EQ(past.Status(), 200) << past.body;
  json p = Body(past);
  EXPECT_EQ(p["notice"],
            "Topology and route LSAs reflect the selected time; LSA header metadata (age/seq/checksum) is not "
            "historized and shows live values.");
  EXPECT_EQ(p["router_lsas"].size(), 2u);
  EXPECT_EQ(p["router_lsas"][0]["links"].size(), 1u);
  EXPECT_EQ(p["router_lsas"][0]["header"]["ls_age"], 3600);  // the live header
  EXPECT_EQ(p["summary_lsas"], json::array());
  EXPECT_EQ(p["external_lsas"], json::array());
  // Before any snapshot: an empty database, still with the notice.
  json before = Body(Get(&ViewsHandler::GetLSDB, scope + "&at=" + FormatRFC3339(now_ - std::chrono::hours(5))));
  EXPECT_EQ(before["router_lsas"], json::array());
  EXPECT_TRUE(before.contains("notice"));

  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // Unlike the route lists, this view parses `at` before it looks at an empty scope, so the same
  // empty domain gives a 400 when the time cannot be read.
  const std::string empty = "rd_id=" + EmptyDomain(c);
  const std::vector<Case> cases = {
      {scope + "&at=nope", 400, "invalid at parameter: "},
      {scope + "&at=" + FormatRFC3339(now_ + std::chrono::hours(1)), 400, "at parameter must not be in the future"},
      {empty + "&at=nope", 400, "invalid at parameter: "},
      {"", 400, "area_ids, area_id, pi_id, rd_id, or network_id query parameter is required"},
      {empty, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Response r = Get(&ViewsHandler::GetLSDB, tc.query);
    EXPECT_EQ(r.Status(), tc.status) << r.body;
    EXPECT_EQ(Message(r).substr(0, tc.message.size()), tc.message);
  }
  // A recorder whose walk of the area was cut short: the notice says so, after the
  // time notice when there is one.
  store::CollectorConfig cfg;
  cfg.Name = "views-recorder-" + suffix_;
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = c.AreaID;
  auto created = store_->CreateCollectorConfig(bg_, cfg);
  ASSERT_TRUE(created) << created.error().message();
  // Relies on the collector's ID having been filled in by the creation above, and has to precede
  // the update below, which marks an existing coverage row as truncated.
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, cfg.ID, c.AreaID));
  Exec("UPDATE collector_area_coverage SET lsdb_truncated = true WHERE area_id = $1::uuid", Args(c.AreaID));
  const std::string incomplete =
      "1 area(s) in this scope are running on an INCOMPLETE LSDB: the recorder's SNMP walk was cut short even at "
      "minimum request size. Counts and routes below understate the real database.";
  EXPECT_EQ(Body(Get(&ViewsHandler::GetLSDB, scope))["notice"], incomplete);
  // The two notices are joined by a single space into one string, the one about the time first, so
  // clients have one field to show.
  EXPECT_EQ(Body(Get(&ViewsHandler::GetLSDB, scope + "&at=" + FormatRFC3339(now_ - std::chrono::minutes(5))))["notice"],
            "Topology and route LSAs reflect the selected time; LSA header metadata (age/seq/checksum) is not "
            "historized and shows live values. " +
                incomplete);

  json zero = Body(Get(&ViewsHandler::GetLSDB, empty));
  // The whole summary is compared, so this also proves that no key for a full count is present
  // when nothing was cut.
  EXPECT_EQ(zero["summary"], json({{"router_lsas", 0}, {"network_lsas", 0}, {"summary_lsas", 0}, {"asbr_summaries", 0},
                                   {"external_lsas", 0}, {"nssa_externals", 0}, {"total", 0}}));
  EXPECT_EQ(zero["nssa_externals"], json::array());
  EXPECT_FALSE(zero.contains("notice"));
}

TEST_F(ViewsHTTP, ISISLSDBAndAddressFamilies) {
  auto c = Chain("level-2", "normal", "isis");
  Device("10.0.0.1", "isis-r1", c.AreaID, "level-2", "0100.0000.0001");
  // Stores one LSP and then sets its update time directly, since the remaining lifetime in the
  // answer depends on how long ago that was. The attached bit is set for LSPs of the router
  // itself, those with pseudonode 0.
  auto Lsp = [&](std::string sys, int pn, int frag, int64_t lifetime, int64_t ago) {
    store::ISISLSPHeader h;
    h.AreaID = c.AreaID;
    h.SystemID = sys;
    h.PseudonodeID = pn;
    h.Fragment = frag;
    h.SeqNumber = 17;
    h.RemainingLifetime = lifetime;
    h.Checksum = 0xbeef;
    h.AttachedBit = pn == 0;
    ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, h));
    Exec("UPDATE isis_lsp_header SET updated_at = $1::timestamptz - make_interval(secs => $2) WHERE area_id = $3::uuid "
         "AND system_id = $4 AND pseudonode_id = $5 AND fragment = $6",
         Args(now_, ago, c.AreaID, sys, pn, frag));
  };
  // The lifetime left is the stored one less the time since the update, and not below zero: 1200 -
  // 100 gives 1100 and 1200 - 1500 gives 0. The rows are stored out of order to show that the
  // answer sorts by system, pseudonode and fragment.
  Lsp("0100.0000.0001", 1, 0, 1200, 100);
  Lsp("0100.0000.0001", 0, 1, 1200, 1500);
  Lsp("0100.0000.0009", 0, 0, 1000, 10);
  Response r = Get(&ViewsHandler::GetISISLSDB, "area_id=" + c.AreaID);
  ASSERT_EQ(r.Status(), 200) << r.body;
  json j = Body(r);
  EXPECT_EQ(j["lsp_count"], 3);
  EXPECT_EQ(Column(j["lsps"], "lsp_id"),
            (std::vector<std::string>{"0100.0000.0001.00-01", "0100.0000.0001.01-00", "0100.0000.0009.00-00"}));
  EXPECT_EQ(j["lsps"][0]["remaining_lifetime"], 0);
  EXPECT_EQ(j["lsps"][1]["remaining_lifetime"], 1100);
  EXPECT_EQ(j["lsps"][0]["hostname"], "isis-r1");
  EXPECT_EQ(j["lsps"][0]["attached_bit"], true);
  // No device has this system ID, so the host name is left out; the LSP itself is still listed.
  EXPECT_FALSE(j["lsps"][2].contains("hostname"));
  EXPECT_FALSE(j["lsps"][2].contains("pdu_length"));
  EXPECT_EQ(j["lsps"][2]["checksum"], 0xbeef);

  // An area of another protocol is no error: it simply holds no LSPs.
  auto other = Chain("0.0.0.0");
  EXPECT_EQ(Body(Get(&ViewsHandler::GetISISLSDB, "area_id=" + other.AreaID)),
            json({{"lsp_count", 0}, {"lsps", json::array()}}));
  EXPECT_EQ(Message(Get(&ViewsHandler::GetISISLSDB, "")), "area_id query parameter is required");
  EXPECT_EQ(Message(Get(&ViewsHandler::GetISISLSDB, "area_id=nope")), "area_id must be a valid UUID");

  // An IS-IS instance whose devices report no protocols but whose area holds an IPv6
  // prefix.
  store::StubNetwork v6;
  v6.Network = "2001:db8:1::/64";
  auto dev = store_->GetDeviceByRouterID(bg_, "10.0.0.1");
  ASSERT_TRUE(dev);
  v6.DeviceID = dev->ID;
  v6.AreaID = c.AreaID;
  ASSERT_TRUE(store_->UpsertStubNetwork(bg_, v6));
  // A context that has ended before the call makes the read fail as one that ran out of time,
  // without any waiting in the test.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string query;
    int status;
    json want;  // the answer, or the message
    Context ctx = Context::Background();
  };
  // The stored prefix alone makes IPv6 visible and enabled for the IS-IS instance, while an
  // instance of another protocol has no families. A malformed ID gets the same 404 as an unknown
  // one; just a missing parameter is a 400.
  const std::vector<Case> cases = {
      {"pi_id=" + c.ProtocolInstanceID, 200,
       json({{"address_families",
              {{{"name", "ipv4"}, {"visible", false}, {"enabled", false}},
               {{"name", "ipv6"}, {"visible", true}, {"enabled", true}},
               {{"name", "clns"}, {"visible", true}, {"enabled", false}}}}})},
      {"pi_id=" + other.ProtocolInstanceID, 200, json({{"address_families", json::array()}})},
      {std::string("pi_id=") + kNoSuchID, 404, "protocol instance not found"},
      {"pi_id=not-a-uuid", 404, "protocol instance not found"},
      {"", 400, "pi_id query parameter is required"},
      // Every failure of the read answers as an unknown instance (logged as the
      // server's when it is no missing row), but a read out of time (its context
      // ended), which answers as every request out of time.
      {"pi_id=" + c.ProtocolInstanceID, 503, "request timed out", cancelled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Response a = Get(&ViewsHandler::GetISISAddressFamilies, tc.query, {}, tc.ctx);
    ASSERT_EQ(a.Status(), tc.status) << a.body;
    if (tc.status == 200) {
      EXPECT_EQ(Body(a), tc.want);
    }
    else EXPECT_EQ(Message(a), tc.want.get<std::string>());
  }
}

// Covers the two views of a device's SRv6 observations and EIGRP data, and the EIGRP neighbours of
// a whole network. With nothing stored they answer empty arrays, not errors.
TEST_F(ViewsHTTP, SRv6AndEIGRPViews) {
  auto c = Chain("0.0.0.0");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  auto r2 = Device("2.2.2.2", "r2", c.AreaID, "0.0.0.0");
  const std::vector<std::pair<std::string, int>> refusals = {{"at=2020-01-01T00:00:00Z", 400}, {"at=x", 400}};
  for (const auto& [q, status] : refusals) {
    // Refused before any read: even a failing database answers 400.
    auto [cancelled, cancel] = Context::WithCancel(Context::Background());
    cancel();
    Response r = Get(&ViewsHandler::GetDeviceSRv6, q, {{"deviceID", r1.ID}}, cancelled);
    EXPECT_EQ(r.Status(), status);
    EXPECT_EQ(Message(r), "SRv6 observations are live-only");
  }
  // An empty `at` counts as absent, so the live answer is given instead of the refusal.
  Response none = Get(&ViewsHandler::GetDeviceSRv6, "at=", {{"deviceID", r1.ID}});
  ASSERT_EQ(none.Status(), 200) << none.body;
  EXPECT_EQ(Body(none), json({{"live_only", true}, {"observations", json::array()}}));
  store::SRv6Observation o;
  o.DeviceID = r1.ID;
  o.Data = R"({"locators":[{"prefix":"fc00:0:1::/48","algorithm":0}]})";
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, c.AreaID, {o}));
  json seen = Body(Get(&ViewsHandler::GetDeviceSRv6, "", {{"deviceID", r1.ID}}));
  ASSERT_EQ(seen["observations"].size(), 1u);
  // Stored as text but answered as nested JSON, so the comparison is between parsed values and
  // does not depend on spacing or on the order of keys.
  EXPECT_EQ(seen["observations"][0]["data"], json::parse(o.Data));
  EXPECT_EQ(seen["observations"][0]["area_id"], c.AreaID);

  Response empty = Get(&ViewsHandler::GetDeviceEIGRP, "", {{"deviceID", r1.ID}});
  ASSERT_EQ(empty.Status(), 200) << empty.body;
  EXPECT_EQ(Body(empty), json({{"neighbors", json::array()}, {"interfaces", json::array()}}));
  store::EigrpNeighbor n;
  n.DeviceID = r1.ID;
  n.PeerAddr = "10.0.12.2";
  n.AddressFamily = "ipv4";
  n.ASNumber = 100;
  n.VRFName = "default";
  n.RemoteDeviceID = r2.ID;
  n.HoldTime = 13;
  n.Source = "snmp";
  auto st = store_->UpsertEigrpNeighborFromSNMP(bg_, n);
  ASSERT_TRUE(st) << st.error().message();
  store::Interface i;
  i.DeviceID = r1.ID;
  i.AreaID = c.AreaID;
  i.IPAddress = "10.0.12.1";
  i.Mask = "255.255.255.0";
  i.LinkType = "point-to-point";
  i.IfIndex = 4;
  ASSERT_TRUE(store_->UpsertInterface(bg_, i));
  // The interface is stored first and its EIGRP columns are then written by SQL, addressed by the
  // ID that the upsert filled in.
  Exec("UPDATE interface SET if_name = 'Gi0/4', eigrp_hello_interval = 5, eigrp_peer_count = 1 WHERE id = $1::uuid",
       Args(i.ID));
  json dev = Body(Get(&ViewsHandler::GetDeviceEIGRP, "", {{"deviceID", r1.ID}}));
  ASSERT_EQ(dev["neighbors"].size(), 1u);
  EXPECT_EQ(dev["neighbors"][0]["peer_addr"], "10.0.12.2");
  EXPECT_EQ(dev["neighbors"][0]["as_number"], 100);
  ASSERT_EQ(dev["interfaces"].size(), 1u);
  EXPECT_EQ(dev["interfaces"][0]["name"], "Gi0/4");
  EXPECT_EQ(dev["interfaces"][0]["hello_interval"], 5);
  json net = Body(Get(&ViewsHandler::GetNetworkEIGRPTopology, "", {{"networkID", c.NetworkID}}));
  ASSERT_EQ(net["neighbors"].size(), 1u);
  EXPECT_EQ(net["neighbors"][0]["device_id"], r1.ID);
  // An unknown network is answered like one without neighbours, whereas an empty ID is refused
  // with a message, as the next checks show.
  EXPECT_EQ(Body(Get(&ViewsHandler::GetNetworkEIGRPTopology, "", {{"networkID", kNoSuchID}})),
            json({{"neighbors", json::array()}}));
  EXPECT_EQ(Message(Get(&ViewsHandler::GetNetworkEIGRPTopology, "", {{"networkID", ""}})), "networkID is required");
  EXPECT_EQ(Message(Get(&ViewsHandler::GetDeviceEIGRP, "", {{"deviceID", ""}})), "deviceID is required");
}

TEST_F(ViewsHTTP, FailingReadsAnswer500WithoutAPartialBody) {
  auto c = Chain("0.0.0.0");
  auto stubby = Chain("0.0.0.1", "stub");
  auto r1 = Device("1.1.1.1", "r1", c.AreaID, "0.0.0.0");
  External(stubby.AreaID, r1, "172.18.0.0/16", 10);
  External(c.AreaID, r1, "172.16.0.0/16", 10);
  // The context is ended before the loop starts, so the first read of each handler fails. The
  // set-up above uses the fixture's own context and is not affected.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const std::string area = "area_id=" + c.AreaID;
  using Fn = void (ViewsHandler::*)(Request&, Response&);
  // One entry for each way into the store, so the two route list handlers with a by-network form
  // and the LSDB view with a past time deserve a new entry when they gain another branch that
  // reads.
  const std::vector<std::tuple<Fn, std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {&ViewsHandler::ListInterAreaRoutes, area, {}},
      {&ViewsHandler::ListInterAreaRoutes, area + "&network=10.0.0.0/8", {}},
      {&ViewsHandler::ListInterAreaRouteSummary, area, {}},
      {&ViewsHandler::ListExternalRoutes, area, {}},
      {&ViewsHandler::ListExternalRouteSummary, area, {}},
      {&ViewsHandler::ListASBREntries, area + "&at=2020-01-01T00:00:00Z", {}},
      {&ViewsHandler::ListInterfacesByArea, area, {}},
      {&ViewsHandler::ListStubNetworks, area, {}},
      {&ViewsHandler::GetLSDB, area, {}},
      {&ViewsHandler::GetLSDB, area + "&at=2020-01-01T00:00:00Z", {}},
      {&ViewsHandler::GetISISLSDB, area, {}},
      {&ViewsHandler::ListDeviceInterfaces, "", {{"deviceID", r1.ID}}},
      {&ViewsHandler::GetDeviceSRv6, "", {{"deviceID", r1.ID}}},
      {&ViewsHandler::GetDeviceEIGRP, "", {{"deviceID", r1.ID}}},
      {&ViewsHandler::GetNetworkEIGRPTopology, "", {{"networkID", c.NetworkID}}},
  };
  // (A read cut short by its ended context answers as every request out of time.)
  for (const auto& [fn, query, params] : cases) {
    SCOPED_TRACE(query);
    Response r = Get(fn, query, params, cancelled);
    EXPECT_EQ(r.Status(), 503) << r.body;
    // The body is compared whole: an error object and nothing beside it, so no rows or envelope
    // keys from an earlier step may leak into the answer.
    EXPECT_EQ(Body(r), json({{"error", {{"code", "INTERNAL_ERROR"}, {"message", "request timed out"}}}}));
  }

  // A list read failing after the count: the answer still says how many were hidden.
  // The by-network read joins the hierarchy, which the count does not.
  Exec("ALTER TABLE autonomous_system RENAME TO autonomous_system_away");
  Response by = Get(&ViewsHandler::ListExternalRoutes, "area_ids=" + c.AreaID + "," + stubby.AreaID +
                                                           "&network=172.16.0.0/16");
  // Renamed back before any check is made, because the database is shared and the tests after this
  // one need the table whatever the outcome here.
  Exec("ALTER TABLE autonomous_system_away RENAME TO autonomous_system");
  EXPECT_EQ(by.Status(), 500) << by.body;
  // The one excluded route is the external in the stub area. It was counted before the failing
  // read, and the header survives into the 500.
  EXPECT_EQ(by.headers.Get("X-Lantix-Excluded-External-Routes"), "1");
  // The client gets a general message; the text of the database error does not appear in it.
  EXPECT_EQ(Message(by), "internal server error");
}

}  // namespace
}  // namespace lantix::api::handlers
