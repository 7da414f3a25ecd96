/*
 * Runs the Postgres store's topology reads, address lookups, paging and link binding against a
 * real database. The fixture's small writers put memberships, links, stubs and interfaces in
 * through store_, and each test then compares what the reads return with the IDs those writers
 * handed back. Tests create their own areas and devices because the tables are shared; the usage
 * counts, which span whole tables, are instead taken inside a transaction that is rolled back. One
 * test also runs a second store as a concurrent writer, so there the order of lock, read and
 * commit matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

class GraphTest : public RoutesFixture {
 protected:
  // A fatal assertion leaves only this helper, not the calling test, so after a failed write the
  // test goes on and its later checks fail too.
  void Join(const std::string& device, const std::string& area, const std::string& role = "internal") {
    DeviceAreaMembership m;
    m.DeviceID = device;
    m.AreaID = area;
    m.Role = role;
    ASSERT_TRUE(store_->UpsertDeviceAreaMembership(bg_, m));
  }

  // Returns the ID that UpsertLink writes back into l, which is never set here. The check is
  // EXPECT because gtest's ASSERT macros do not compile in a function that returns a value.
  std::string AddLink(const std::string& area, const std::string& a, const std::string& b) {
    Link l;
    l.SourceDeviceID = a;
    l.DestDeviceID = b;
    l.AreaID = area;
    l.LinkType = "point-to-point";
    l.State = "up";
    l.CostForward = 10;
    l.CostReverse = 10;
    EXPECT_TRUE(store_->UpsertLink(bg_, l));
    return l.ID;
  }

  void AddStub(const std::string& area, const std::string& device, const std::string& prefix) {
    StubNetwork s;
    s.AreaID = area;
    s.DeviceID = device;
    s.Network = prefix;
    s.Cost = 1;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }

  // An interface with an address and, when given, a mask.
  std::string Port(const std::string& device, const std::string& area, const std::string& ip,
                   const std::string& mask) {
    // An empty mask is passed on as it is; the lookup tests use that to get an address that
    // belongs to no subnet.
    Interface i;
    i.DeviceID = device;
    i.AreaID = area;
    i.IPAddress = ip;
    i.Mask = mask;
    i.LinkType = "transit";
    EXPECT_TRUE(store_->UpsertInterface(bg_, i)) << ip;
    return i.ID;
  }

  // Two devices whose IDs are in a known order.
  std::pair<std::string, std::string> OrderedDevices() {
    // The swap compares the IDs as text. For UUIDs in Postgres's lower-case output form this
    // agrees with the database's own uuid order, so first is also the lower one in SQL.
    std::string a = NewDevice(), b = NewDevice();
    if (b < a) std::swap(a, b);
    return {a, b};
  }
};

// A /16 of its own per call ("10.N"), so that the subnet lookups over the whole table
// meet only this test's rows.
std::string Net16() {
  // Yields 10.150 up to 10.189 and then starts again, so a 41st call in one process would repeat
  // the first range. The range stays clear of the fixed 10.140, 10.141 and 10.142 addresses used
  // in other tests.
  static std::atomic<int> k{0};
  return fmt::format("10.{}", 150 + k++ % 40);
}

// Keeps the graph's order, so comparing the result with a vector checks the sort order as well as
// which devices are present.
std::vector<std::string> DeviceIDs(const TopologyGraph& g) {
  std::vector<std::string> out;
  for (const auto& d : g.Devices) out.push_back(d.ID);
  return out;
}

TEST_F(GraphTest, SingleAndMultiAreaGraphs) {
  const std::string instance = NewInstance("ospfv2");
  const std::string a1 = NewAreaIn(instance, "0.0.0.1");
  const std::string a2 = NewAreaIn(instance, "0.0.0.2");
  std::string r1, r2, r3;
  const std::string d1 = NewDevice(&r1), d2 = NewDevice(&r2), d3 = NewDevice(&r3);
  Join(d1, a1);
  // d2 is the only device in both areas. It is what shows whether the multi-area read merges
  // devices while keeping one membership per area.
  Join(d2, a1, "abr");
  Join(d2, a2, "abr");
  Join(d3, a2);
  const std::string l1 = AddLink(a1, d1, d2);
  const std::string l2 = AddLink(a2, d2, d3);
  AddStub(a1, d1, "192.0.2.0/24");
  AddStub(a2, d3, "198.51.100.0/24");
  Port(d1, a1, "10.140.0.1", "255.255.255.0");

  auto one = store_->GetTopologyGraph(bg_, a1);
  ASSERT_TRUE(one) << one.error().message();
  // Router-ID order: the fixture hands out router IDs in rising order.
  EXPECT_EQ(DeviceIDs(*one), (std::vector<std::string>{d1, d2}));
  ASSERT_EQ(one->Links.size(), 1u);
  EXPECT_EQ(one->Links[0].ID, l1);
  ASSERT_EQ(one->StubNetworks.size(), 1u);
  EXPECT_EQ(one->StubNetworks[0].Network, "192.0.2.0/24");
  ASSERT_EQ(one->Memberships.size(), 2u);
  EXPECT_EQ(one->Memberships[0].AreaLabel, "0.0.0.1");
  EXPECT_EQ(one->Memberships[0].Protocol, "ospfv2");
  EXPECT_TRUE(one->Interfaces.empty()) << "callers add interfaces themselves";

  // A list of one area must give the single-area result, order included: router-ID order, not the
  // device-ID order that is checked below for two areas.
  auto single = store_->GetTopologyGraphMulti(bg_, {a1});
  ASSERT_TRUE(single);
  EXPECT_EQ(DeviceIDs(*single), DeviceIDs(*one));
  EXPECT_EQ(single->Links.size(), one->Links.size());
  EXPECT_EQ(single->Memberships.size(), one->Memberships.size());

  auto multi = store_->GetTopologyGraphMulti(bg_, {a1, a2});
  ASSERT_TRUE(multi) << multi.error().message();
  std::vector<std::string> by_id = {d1, d2, d3};
  std::sort(by_id.begin(), by_id.end());
  EXPECT_EQ(DeviceIDs(*multi), by_id) << "each device once, in device-ID order";
  // The merged d2 must still carry its router ID, whichever of its two areas its row came through.
  for (const auto& d : multi->Devices) {
    if (d.ID == d2) {
      EXPECT_EQ(d.RouterID, r2);
    }
  }
  // Each link is tied to its area in one string, so a link reported under the wrong area fails. A
  // set is used because this test does not fix the order of links.
  std::set<std::string> links;
  for (const auto& l : multi->Links) links.insert(l.ID + "@" + l.AreaID);
  EXPECT_EQ(links, (std::set<std::string>{l1 + "@" + a1, l2 + "@" + a2}));
  // Unlike the links, the stubs are checked by index, so their order across areas is part of what
  // is expected.
  ASSERT_EQ(multi->StubNetworks.size(), 2u);
  EXPECT_EQ(multi->StubNetworks[0].Network, "192.0.2.0/24");
  EXPECT_EQ(multi->StubNetworks[1].AreaID, a2);
  // Devices collapse to one entry each but memberships do not: d1 and d3 have one, d2 has two,
  // which makes the four checked below.
  int d2_memberships = 0;
  for (const auto& m : multi->Memberships) {
    if (m.DeviceID == d2) {
      ++d2_memberships;
      EXPECT_EQ(m.Role, "abr");
      EXPECT_EQ(m.ProtocolInstanceID, instance);
    }
  }
  EXPECT_EQ(d2_memberships, 2);
  EXPECT_EQ(multi->Memberships.size(), 4u);

  // No areas is a valid request that gives an empty graph, not an error.
  auto empty = store_->GetTopologyGraphMulti(bg_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Devices.empty() && empty->Links.empty() && empty->Memberships.empty());

  // One malformed area ID fails the whole read rather than being skipped. The prefix shows that
  // the device statement is the one that reports it.
  auto bad = store_->GetTopologyGraphMulti(bg_, {a1, "nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list devices multi-area: ")) << bad.error().message();

  // The devices-only read returns the graph read's devices, whole and in its order.
  const std::vector<std::vector<std::string>> area_sets = {{a1}, {a2}, {a1, a2}, {a2, a1}, {}};
  // Both area orders are tried, along with the empty list, so the two reads must agree for each
  // way of asking.
  for (const auto& areas : area_sets) {
    SCOPED_TRACE(::testing::PrintToString(areas));
    auto graph = store_->GetTopologyGraphMulti(bg_, areas);
    ASSERT_TRUE(graph) << graph.error().message();
    auto devices = store_->ListDevicesOfAreas(bg_, areas);
    ASSERT_TRUE(devices) << devices.error().message();
    // Must be fatal: the loop below indexes the graph's devices by the other list's size.
    ASSERT_EQ(devices->size(), graph->Devices.size());
    for (size_t i = 0; i < devices->size(); ++i) {
      // Comparing the JSON text covers each field the serialiser writes, so the two reads cannot
      // drift apart in a single column unnoticed.
      EXPECT_EQ(nlohmann::ordered_json((*devices)[i]).dump(), nlohmann::ordered_json(graph->Devices[i]).dump()) << "device " << i;
    }
  }
  auto bad_devices = store_->ListDevicesOfAreas(bg_, {a1, "nope"});
  ASSERT_FALSE(bad_devices);
  EXPECT_TRUE(bad_devices.error().message().starts_with("list devices multi-area: ")) << bad_devices.error().message();
}

// A graph read is one state of the store. A writer commits an area's new device and
// its link while the read is between its statements: the read's device statement has
// run and its link statement waits for the link table, which the writer holds locked
// until it commits. The graph then holds both the device and its link, or neither;
// never a link or membership whose device is not among its devices.
TEST_F(GraphTest, AGraphReadIsOneCommittedState) {
  LANTIX_REQUIRE_DATABASE(admin);
  // The writer is a store of its own, so its transaction runs in a different session from the
  // reads made through store_.
  auto writer = testing::OpenStore(testing::MigratedDatabase(admin));
  ASSERT_TRUE(writer);
  const std::string instance = NewInstance("ospfv2");
  const std::string a1 = NewAreaIn(instance, "0.0.0.1"), a2 = NewAreaIn(instance, "0.0.0.2");
  struct Case {
    const char* name;
    std::vector<std::string> areas;
  };
  // One case per entry point: a single area goes through GetTopologyGraph, two go through
  // GetTopologyGraphMulti.
  const Case cases[] = {{"one area", {a1}}, {"two areas", {a1, a2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row of late is stored before the transaction starts. It enters the area's graph only
    // through the membership written under the lock, so membership and link become visible
    // together.
    const std::string a = NewDevice(), b = NewDevice(), late = NewDevice();
    Join(a, a1);
    Join(b, a1);
    Join(a, a2);
    AddLink(a1, a, b);

    // Declared outside the transaction on purpose. A future from std::async blocks in its
    // destructor until the task ends, and this task cannot end before the commit frees the lock;
    // inside the lambda the two would wait for each other.
    std::future<Result<TopologyGraph>> read;
    std::string waiting;  // the blocked read's statement, as the server shows it
    Status wrote = writer->WithTx(bg_, [&](store::Store& tx) -> Status {
      auto& w = dynamic_cast<Store&>(tx);
      // ACCESS EXCLUSIVE is the one lock mode that conflicts with a plain SELECT. Under any weaker
      // mode the graph read would pass straight through and never wait.
      if (auto r = w.Exec(bg_, "LOCK TABLE link IN ACCESS EXCLUSIVE MODE", {}); !r) return Fail(r.error());
      // The backend's pid identifies this session as the blocker in the poll below, so a session
      // that waits for someone else's lock is not taken for the graph read.
      auto pid = w.QueryRow(bg_, "SELECT pg_backend_pid()::text", {});
      if (!pid) return Fail(pid.error());
      std::string writer_pid;
      if (auto st = pid->Scan(writer_pid); !st) return Fail(st.error());
      DeviceAreaMembership m;
      m.DeviceID = late;
      m.AreaID = a1;
      m.Role = "internal";
      if (auto st = tx.UpsertDeviceAreaMembership(bg_, m); !st) return Fail(st.error());
      Link l;
      l.SourceDeviceID = b;
      l.DestDeviceID = late;
      l.AreaID = a1;
      l.LinkType = "point-to-point";
      l.State = "up";
      l.CostForward = l.CostReverse = 10;
      if (auto st = tx.UpsertLink(bg_, l); !st) return Fail(st.error());
      // The async policy is needed: a deferred task would start only at get(), after the
      // transaction, and the poll would run to its deadline.
      read = std::async(std::launch::async, [&] {
        return c.areas.size() == 1 ? store_->GetTopologyGraph(bg_, c.areas.front())
                                   : store_->GetTopologyGraphMulti(bg_, c.areas);
      });
      // Commit only once the read waits for this transaction's lock (a minute bounds a hang).
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      // The poll uses store_ while the graph read is still blocked on it, so store_ has to serve
      // two statements at the same time.
      while (waiting.empty()) {
        auto rows = store_->Query(
            bg_, "SELECT query FROM pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))", Args(writer_pid));
        // A failed query or scan is not reported here. It leaves waiting empty, and the loop tries
        // again until the deadline.
        if (rows && !rows->empty()) (void)(*rows)[0].Scan(waiting);
        if (waiting.empty() && std::chrono::steady_clock::now() > deadline) {
          // Failing the transaction also releases the table lock, so the blocked read can finish
          // and read.get() below does not hang.
          return Fail(Code::kDeadlineExceeded, "the graph read never waited for the link table");
        }
        if (waiting.empty()) std::this_thread::sleep_for(20ms);
      }
      return Ok();
    });
    // The future is empty if the transaction failed before starting the read, and get() on an
    // empty future is undefined.
    ASSERT_TRUE(read.valid());
    auto graph = read.get();
    ASSERT_TRUE(wrote) << wrote.error().message();
    // Confirms that the read was stopped at the link table, so the commit really fell between its
    // statements.
    EXPECT_NE(waiting.find("link"), std::string::npos) << waiting;
    ASSERT_TRUE(graph) << graph.error().message();

    std::set<std::string> devices;
    for (const auto& d : graph->Devices) devices.insert(d.ID);
    bool late_link = false;
    for (const auto& l : graph->Links) {
      // If each statement saw its own snapshot, devices would be listed before the commit and
      // links after it: the link from b to late would appear with late missing, and fail here.
      EXPECT_TRUE(devices.contains(l.SourceDeviceID) && devices.contains(l.DestDeviceID))
          << "link " << l.ID << " has an end outside the graph's devices";
      late_link = late_link || l.DestDeviceID == late;
    }
    for (const auto& m : graph->Memberships) {
      EXPECT_TRUE(devices.contains(m.DeviceID)) << "membership of " << m.DeviceID << " outside the graph's devices";
    }
    // Either outcome passes as long as it is whole: both late and its link, or neither of them.
    EXPECT_EQ(devices.contains(late), late_link) << "the device and its link come in one commit";

    // The write itself landed: a read after it sees both.
    auto after = c.areas.size() == 1 ? store_->GetTopologyGraph(bg_, c.areas.front())
                                     : store_->GetTopologyGraphMulti(bg_, c.areas);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(std::ranges::any_of(after->Devices, [&](const Device& d) { return d.ID == late; }));
    EXPECT_TRUE(std::ranges::any_of(after->Links, [&](const Link& l) { return l.DestDeviceID == late; }));
  }
}

TEST_F(GraphTest, DeviceByContainingSubnet) {
  const std::string area = NewArea();
  const auto [low, high] = OrderedDevices();
  const std::string other = NewDevice();
  const std::string net = Net16();
  struct Setup {
    std::string device, ip, mask;
  };
  const Setup ports[] = {
      {other, net + ".1.1", "255.255.255.0"},    // /24
      {high, net + ".1.2", "255.255.255.252"},   // /30 holding .1.1-.1.3
      {low, net + ".2.1", "255.255.255.252"},    // two /30s of one subnet
      {high, net + ".2.2", "255.255.255.252"},
      {other, net + ".3.1", ""},                 // no mask: never a subnet
      {other, "2001:db8:99::1", "ffff:ffff:ffff:ffff::"},
  };
  // The second and third octets keep the groups apart: .1 tests overlapping subnets, .2 a tie, .3
  // an address without a mask.
  for (const auto& p : ports) Port(p.device, area, p.ip, p.mask);

  struct Case {
    std::string address, want;  // want "" = no match
  };
  const Case cases[] = {
      {net + ".1.3", high},          // the longest prefix wins
      {net + ".1.200", other},       // only the /24 holds it
      {net + ".2.3", low},           // equal prefixes: the lower device ID
      {net + ".3.1", ""},            // no prefix length, no subnet
      {"2001:db8:99::abcd", other},  // IPv6 in an IPv6 subnet
      {"::ffff:" + net + ".1.3", ""},  // an IPv6 form never meets an IPv4 subnet
  };
  // Traced for .1.3: the /24 on other and the /30 on high both contain it, and 30 beats 24, so
  // high wins. For .2.3 both /30s contain it, so the lower device ID decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = store_->FindDeviceByContainingSubnet(bg_, c.address);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsNoRows(got.error()));
      // The text is exact because this lookup returns the not-found error without a prefix, unlike
      // FindInterfaceByLocalIP, which adds one.
      EXPECT_EQ(got.error().message(), "entity not found") << "unwrapped";
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(GraphTest, InterfaceByLocalIP) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  const std::string net = Net16();
  const std::string in_area = Port(dev, area, net + ".5.1", "255.255.255.0");
  // A newer area-less row (a BGP peering address) of the same subnet.
  Interface bgp;
  bgp.DeviceID = dev;
  bgp.IPAddress = net + ".5.2";
  bgp.Mask = "255.255.255.0";
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, bgp));
  // Ageing the area's row makes the BGP row clearly the newer of the two, so a lookup that simply
  // took the latest row would return the wrong one.
  Age("interface", "id = $1::uuid", Args(in_area), 600);
  const std::string unmasked = Port(dev, area, net + ".6.1", "");

  struct Case {
    std::string address, want;
  };
  // The last address carries a prefix length. It must still find the unmasked row, so the exact
  // match goes by the host address and not by the text as given.
  const Case cases[] = {
      {net + ".5.77", in_area},  // subnet match, the area row ahead of the newer one
      {net + ".6.1", unmasked},  // no mask: found by its exact address
      {net + ".6.1/24", unmasked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = store_->FindInterfaceByLocalIP(bg_, dev, c.address);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, c.want);
    EXPECT_EQ(got->DeviceID, dev);
    // Port never sets Source, so this value is a default for rows written through UpsertInterface.
    EXPECT_EQ(got->Source, "ospf");
  }
  auto hit = store_->FindInterfaceByLocalIP(bg_, dev, net + ".5.9");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Mask, "255.255.255.0");
  EXPECT_EQ(hit->AreaID, area);

  // The address lies outside the .5 subnet and differs from .6.1, so both steps miss. The word
  // "exact" in the message shows that the second step reported it, and IsNoRows still recognises
  // the error under its prefix.
  auto missing = store_->FindInterfaceByLocalIP(bg_, dev, net + ".7.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(), "find interface by local ip exact: entity not found");
  // A malformed address is an internal error, not a miss, and its prefix lacks "exact" because the
  // first step, the subnet match, already fails.
  auto bad = store_->FindInterfaceByLocalIP(bg_, dev, "not an address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  EXPECT_TRUE(bad.error().message().starts_with("find interface by local ip: "));
}

TEST_F(GraphTest, ScopedPages) {
  const std::string a1 = NewArea();
  const std::string a2 = NewArea();
  std::vector<std::string> devices;
  // The fixture's router IDs rise with each call, so this vector is already in the order the pages
  // are expected in.
  for (int i = 0; i < 5; ++i) devices.push_back(NewDevice());
  // Devices 0 to 2 go to a1, and 3 and 4 to a2. With the extra membership below, a2 holds three
  // devices, while both areas together still hold five.
  for (int i = 0; i < 5; ++i) Join(devices[i], i < 3 ? a1 : a2);
  Join(devices[2], a2);  // in both areas, counted once
  // Chains the five devices with four links: the first two in a1, the last two in a2.
  for (int i = 0; i + 1 < 5; ++i) AddLink(i < 2 ? a1 : a2, devices[i], devices[i + 1]);

  struct Case {
    const char* name;
    std::vector<std::string> areas;
    PaginationParams page;
    int64_t total;
    std::vector<std::string> want;
  };
  // The page pairs are limit, then offset: {2, 1} skips one device and returns the next two. A
  // limit of 0 still returns all five, and a negative offset counts as 0. Total is the number of
  // matches before paging.
  const Case cases[] = {
      {"all of both areas by router ID", {a1, a2}, {0, 0}, 5, devices},
      {"a page", {a1, a2}, {2, 1}, 5, {devices[1], devices[2]}},
      {"negative offset", {a1, a2}, {2, -3}, 5, {devices[0], devices[1]}},
      {"one area", {a2}, {10, 0}, 3, {devices[2], devices[3], devices[4]}},
      {"no areas", {}, {10, 0}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->ListDevicesByAreasPaginated(bg_, c.areas, c.page);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Total, c.total);
    std::vector<std::string> got;
    for (const auto& d : page->Records) got.push_back(d.ID);
    EXPECT_EQ(got, c.want);
  }

  auto links = store_->ListLinksByAreasPaginated(bg_, {a1, a2}, {3, 0});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(links->Total, 4);
  ASSERT_EQ(links->Records.size(), 3u);
  // Only the source device is compared, so links that share a source may come in any order.
  EXPECT_TRUE(std::is_sorted(links->Records.begin(), links->Records.end(),
                             [](const Link& x, const Link& y) { return x.SourceDeviceID < y.SourceDeviceID; }));
  auto no_links = store_->ListLinksByAreasPaginated(bg_, {}, {});
  ASSERT_TRUE(no_links);
  EXPECT_EQ(no_links->Total, 0);
  EXPECT_TRUE(no_links->Records.empty());
  // The prefix is that of the count, which shows that the count reports a bad area ID before any
  // page of links is returned.
  auto bad = store_->ListLinksByAreasPaginated(bg_, {"x"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("count links by area: "));
}

TEST_F(GraphTest, UsageSummary) {
  // Everything is removed inside a transaction that rolls back, so that the counts
  // are of known rows whatever other tests left behind.
  auto st = store_->WithTx(bg_, [&](store::Store& tx_contract) -> Status {
    auto& tx = static_cast<Store&>(tx_contract);
    // Links and protocol instances have to disappear along with these two deletes for the zero
    // counts below to hold.
    EXPECT_TRUE(tx.Exec(bg_, "DELETE FROM network"));
    EXPECT_TRUE(tx.Exec(bg_, "DELETE FROM device"));
    auto empty = tx.UsageSummary(bg_);
    EXPECT_TRUE(empty) << empty.error().message();
    // Guards the dereference: EXPECT does not stop the lambda, and ASSERT cannot be used in one
    // that returns a Status.
    if (empty) {
      EXPECT_EQ(empty->Devices, 0);
      EXPECT_EQ(empty->Links, 0);
      EXPECT_TRUE(empty->Protocols.empty());
    }
    auto net = tx.QueryRow(bg_, "INSERT INTO network (name) VALUES ('usage') RETURNING id::text");
    std::string net_id;
    EXPECT_TRUE(net && net->Scan(net_id));
    // Creates three instances in one domain: ospfv2 twice and isis once. The summary is then
    // expected to name each protocol once, in alphabetical order.
    EXPECT_TRUE(tx.Exec(bg_,
                        "WITH a AS (INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 1) "
                        "RETURNING id), r AS (INSERT INTO routing_domain (as_id, name) SELECT id, 'd' FROM a "
                        "RETURNING id) INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                        "SELECT id, p, n FROM r, (VALUES ('ospfv2', '1'), ('isis', '1'), ('ospfv2', '2')) v(p, n)",
                        Args(net_id)));
    EXPECT_TRUE(tx.Exec(bg_, "INSERT INTO device (router_id) VALUES ('10.0.0.1'), ('10.0.0.2')"));
    auto some = tx.UsageSummary(bg_);
    EXPECT_TRUE(some);
    if (some) {
      EXPECT_EQ(some->Devices, 2);
      EXPECT_EQ(some->Links, 0);
      EXPECT_EQ(some->Protocols, (std::vector<std::string>{"isis", "ospfv2"}));
    }
    // Returning a failure is what makes WithTx roll back. With Ok() the deletes above would be
    // committed to the shared database.
    return Fail(Code::kCanceled, "roll back");
  });
  ASSERT_FALSE(st);
  // The exact text tells the planned rollback from a transaction that failed for some other
  // reason.
  EXPECT_EQ(st.error().message(), "roll back");
}

// Rows read again by ID are the rows the area's graph read gives, and only the area's:
// a link, stub, interface or membership of another area and a device that is no
// member are left out, as are unknown IDs; the area's own membership columns come
// along even when no membership was asked for.
TEST_F(GraphTest, RowsByIDAreTheGraphsRowsOfThatAreaOnly) {
  const std::string instance = NewInstance("ospfv2");
  const std::string a1 = NewAreaIn(instance, "0.0.0.1");
  const std::string a2 = NewAreaIn(instance, "0.0.0.2");
  const std::string d1 = NewDevice(), d2 = NewDevice(), outsider = NewDevice();
  Join(d1, a1);
  Join(d2, a1);
  Join(d2, a2);
  const std::string l1 = AddLink(a1, d1, d2);
  // Both ends of this link are members of a1, so only the link's own area can keep it out of the
  // result.
  const std::string l2 = AddLink(a2, d2, d1);
  AddStub(a1, d1, "192.0.2.0/24");
  AddStub(a2, d2, "198.51.100.0/24");
  const std::string p1 = Port(d1, a1, "10.141.0.1", "255.255.255.0");
  const std::string p2 = Port(d2, a2, "10.141.0.2", "255.255.255.0");

  auto whole = store_->GetTopologyGraph(bg_, a1);
  ASSERT_TRUE(whole) << whole.error().message();
  // Interfaces come from their own listing because the graph read leaves that part empty.
  auto ifaces = store_->ListInterfacesByAreas(bg_, {a1});
  ASSERT_TRUE(ifaces);
  auto stubs2 = store_->ListStubNetworksByArea(bg_, a2);
  ASSERT_TRUE(stubs2);
  auto members2 = store_->ListMembershipsByArea(bg_, a2);
  ASSERT_TRUE(members2);

  TopologyRowIDs ids;
  ids.Devices = {d1, d2, outsider};
  // The last ID is a well-formed UUID that matches no link, so it must be passed over without an
  // error.
  ids.Links = {l1, l2, "00000000-0000-0000-0000-000000000001"};
  ids.StubNetworks = {whole->StubNetworks.at(0).ID, stubs2->at(0).ID};
  ids.Memberships = {whole->Memberships.at(0).ID, members2->at(0).ID};
  ids.Interfaces = {p1, p2};
  auto rows = store_->GetTopologyRowsByIDs(bg_, a1, ids);
  ASSERT_TRUE(rows) << rows.error().message();
  using J = nlohmann::ordered_json;
  auto text = [](const auto& v) { return J(v).dump(); };
  // Takes its argument by value, so the caller's rows keep their order. Devices are sorted on both
  // sides because this test does not fix the order in which the by-ID read returns them.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return v;
  };
  EXPECT_EQ(text(sorted(rows->Rows.Devices)), text(sorted(whole->Devices)));
  EXPECT_EQ(text(rows->Rows.Links), text(whole->Links));
  EXPECT_EQ(text(rows->Rows.StubNetworks), text(whole->StubNetworks));
  // Only one of the area's two memberships was asked for, so the result is compared with that one
  // rather than with the whole list.
  EXPECT_EQ(text(rows->Rows.Memberships), text(std::vector{whole->Memberships.at(0)}));
  EXPECT_EQ(text(rows->Rows.Interfaces), text(*ifaces));
  const DeviceAreaMembership& m = whole->Memberships.at(0);
  EXPECT_EQ(rows->AreaColumns.AreaLabel, m.AreaLabel);
  EXPECT_EQ(rows->AreaColumns.AreaType, m.AreaType);
  EXPECT_EQ(rows->AreaColumns.Protocol, m.Protocol);
  EXPECT_EQ(rows->AreaColumns.ProcessID, m.ProcessID);
  EXPECT_EQ(rows->AreaColumns.ProtocolInstanceID, m.ProtocolInstanceID);
  EXPECT_EQ(rows->AreaColumns.AddressFamily, m.AddressFamily);

  // Asking for no rows still succeeds and still fills the area's columns.
  auto none = store_->GetTopologyRowsByIDs(bg_, a1, TopologyRowIDs{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Rows.Devices.empty() && none->Rows.Links.empty() && none->Rows.Interfaces.empty());
  EXPECT_EQ(none->AreaColumns.AreaLabel, m.AreaLabel);
  TopologyRowIDs bad;
  // A malformed ID fails the call, unlike the unknown but well-formed one above.
  bad.Links = {"not-a-uuid"};
  EXPECT_FALSE(store_->GetTopologyRowsByIDs(bg_, a1, bad));
}

// The listing form of the binding names exactly the links whose binding it wrote.
TEST_F(GraphTest, BindingListsTheLinksItBound) {
  const std::string instance = NewInstance("ospfv2");
  const std::string area = NewAreaIn(instance, "0.0.0.3");
  std::string r1, r2;
  const std::string d1 = NewDevice(&r1), d2 = NewDevice(&r2), d3 = NewDevice();
  for (const auto& d : {d1, d2, d3}) Join(d, area);
  const std::string bound = AddLink(area, d1, d2);
  // No interface is ever written for this link, so it has to stay out of the list.
  const std::string open = AddLink(area, d2, d3);
  Interface i;
  i.DeviceID = d1;
  i.AreaID = area;
  i.IPAddress = "10.142.0.1";
  // The interface on d1 names d2's router ID as its peer, which is what lets it be matched to the
  // link from d1 to d2.
  i.PeerID = r2;
  i.LinkType = "point-to-point";
  ASSERT_TRUE(store_->UpsertInterface(bg_, i));
  std::vector<std::string> changed;
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    auto n = tx.BindLinkInterfacesListing(bg_, area, changed);
    if (!n) return Fail(n.error());
    return Ok();
  }));
  EXPECT_EQ(changed, std::vector<std::string>{bound});
  auto link = store_->GetLink(bg_, bound);
  ASSERT_TRUE(link);
  // The value_or call turns a missing binding into a failed comparison instead of reading an empty
  // optional.
  EXPECT_EQ(link->SourceInterfaceID.value_or(""), i.ID);
  // Bound already: a second run writes nothing and names nothing.
  changed.clear();
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    auto n = tx.BindLinkInterfacesListing(bg_, area, changed);
    if (!n) return Fail(n.error());
    return Ok();
  }));
  EXPECT_TRUE(changed.empty());
  (void)open;
}

}  // namespace
}  // namespace lantix::store::postgres
