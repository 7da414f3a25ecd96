/*
 * Checks the store's MPLS tunnel operations, the device lookup by address and the per-device MPLS
 * flag against a PostgreSQL database. Tests build their own networks and devices, write rows
 * through the store or by direct SQL, read them back and compare them with literal values. Where a
 * result depends on time, rows are aged in the table instead of waited for, so the order of
 * upsert, ageing and read matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

class MPLSTunnelTest : public RoutesFixture {
 protected:
  // A network with one area; returns the network ID and sets `area`.
  std::string NewNetwork(std::string* area = nullptr) {
    std::string inst = NewInstance("ospfv2");
    std::string a = NewAreaIn(inst, "0.0.0.0");
    if (area) *area = a;
    return One(
        "SELECT s.network_id::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
        "JOIN autonomous_system s ON s.id = rd.as_id WHERE pi.id = $1::uuid",
        Args(inst));
  }
  void JoinArea(const std::string& device, const std::string& area) {
    // A failed ASSERT_TRUE ends this helper, not the calling test: the test runs on without the
    // membership.
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO device_area_membership (device_id, area_id, role) "
                             "VALUES ($1::uuid, $2::uuid, 'internal')",
                             Args(device, area)));
  }
  void JoinNetwork(const std::string& device, const std::string& network) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO device_network_membership (device_id, network_id) VALUES ($1::uuid, $2::uuid)",
                             Args(device, network)));
  }
  // The LSR IDs are the same in every record, so within a network records with one index describe
  // one tunnel, whoever observed them. The filter cases below show the codes: role 1 is a head, 2
  // a transit and 4 both head and tail; status 1 is up and 2 is down.
  static store::MPLSTunnel T(const std::string& net, const std::string& observer, int64_t index, int16_t role,
                             int16_t oper = 1, std::string name = "") {
    store::MPLSTunnel t;
    t.NetworkID = net;
    t.ObservedByDeviceID = observer;
    t.TunnelIndex = index;
    t.IngressLSRID = "192.0.2.1";
    t.EgressLSRID = "192.0.2.2";
    t.TunnelRole = role;
    t.AdminStatus = 1;
    t.OperStatus = oper;
    t.Name = std::move(name);
    return t;
  }
  // `want` counts rows written, not records passed: three records of which two share a key give 2.
  void Upsert(const std::vector<store::MPLSTunnel>& ts, int64_t want) {
    auto n = store_->UpsertMPLSTunnels(bg_, ts);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want);
  }
  // "observer/role/index" of each listed row, and the total.
  std::pair<std::vector<std::string>, int64_t> List(const std::string& net, store::MPLSTunnelListFilter f,
                                                    const std::map<std::string, std::string>& names) {
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty result goes back before *got is read.
    auto got = store_->ListMPLSTunnels(bg_, net, f);
    EXPECT_TRUE(got) << got.error().message();
    std::pair<std::vector<std::string>, int64_t> out;
    if (!got) return out;
    for (const auto& t : got->first)
      out.first.push_back(names.at(t.ObservedByDeviceID) + "/" + std::to_string(t.TunnelRole) + "/" +
                          std::to_string(t.TunnelIndex));
    out.second = got->second;
    return out;
  }
};

TEST_F(MPLSTunnelTest, UpsertDeduplicatesAndKeepsWhatAnEmptyValueDoesNotSay) {
  std::string area;
  std::string net = NewNetwork(&area);
  std::string obs = NewDevice(), head = NewDevice(), tail = NewDevice();
  EXPECT_EQ(*store_->UpsertMPLSTunnels(bg_, {}), 0);

  store::MPLSTunnel first = T(net, obs, 7, 1, 2, "to-core");
  store::MPLSTunnel second = T(net, obs, 7, 1, 1, "to-core-b");
  second.ActiveInstance = 3;
  second.SignallingProto = 2;
  second.BandwidthBps = 10'000'000;
  second.HeadendDeviceID = head;
  second.TailendDeviceID = tail;
  second.AreaID = area;
  // Goes between the two records of tunnel 7 in the batch, so the duplicates to merge are not
  // neighbours.
  store::MPLSTunnel other = T(net, obs, 8, 2);
  // Two records with one key give one row with the second's values.
  Upsert({first, other, second}, 2);
  auto rows = store_->ListMPLSTunnelsByObserver(bg_, obs);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto row = (*rows)[0];
  EXPECT_EQ(row.TunnelIndex, 7);
  EXPECT_EQ(row.Name, "to-core-b");
  EXPECT_EQ(row.OperStatus, 1);
  EXPECT_EQ(row.ActiveInstance, 3);
  EXPECT_EQ(row.IngressLSRID, "192.0.2.1");
  EXPECT_EQ(row.EgressLSRID, "192.0.2.2");
  EXPECT_EQ(row.NetworkID, net);
  EXPECT_EQ((*rows)[1].TunnelIndex, 8);
  EXPECT_EQ((*rows)[1].AreaID, "");
  EXPECT_EQ((*rows)[1].HeadendDeviceID, "");

  // A reroute with nothing to say about name, protocol, bandwidth, ends or area
  // keeps them; status, role and instance always replace.
  Age("mpls_tunnel", "id = $1::uuid", Args(row.ID), 60);
  // Fields that T does not set keep their defaults, which the upsert takes as "not reported"
  // rather than as values to store.
  store::MPLSTunnel reroute = T(net, obs, 7, 4, 7, "");
  reroute.ActiveInstance = 65537;
  Upsert({reroute}, 1);
  auto got = store_->GetMPLSTunnel(bg_, row.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "to-core-b");
  EXPECT_EQ(got->SignallingProto, 2);
  EXPECT_EQ(got->BandwidthBps, 10'000'000);
  EXPECT_EQ(got->HeadendDeviceID, head);
  EXPECT_EQ(got->TailendDeviceID, tail);
  EXPECT_EQ(got->AreaID, area);
  EXPECT_EQ(got->TunnelRole, 4);
  EXPECT_EQ(got->OperStatus, 7);
  // 65537 is 65536 + 1: cut to 16 bits it would come back as 1.
  EXPECT_EQ(got->ActiveInstance, 65537);
  // The row was moved back 60 seconds and the reroute renewed just the last-seen time, so the two
  // lie about 60 seconds apart; 50 leaves some slack.
  EXPECT_LT(got->FirstSeen, got->LastSeen - std::chrono::seconds(50));

  // The stale sweep removes only this observer's rows seen before the cutoff.
  Time cutoff = got->LastSeen - std::chrono::seconds(1);
  // Row 8 may have been written less than a second before row 7's last upsert and so survive the
  // cutoff. Two minutes back puts it clearly before, while row 7 lies one second after.
  Age("mpls_tunnel", "observed_by_device_id = $1::uuid AND tunnel_index = 8", Args(obs), 120);
  auto removed = store_->RemoveStaleMPLSTunnels(bg_, obs, cutoff);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  rows = store_->ListMPLSTunnelsByObserver(bg_, obs);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].TunnelIndex, 7);

  // An unknown ID is an error that IsNoRows recognises, not an empty tunnel, and the message still
  // names the ID.
  auto missing = store_->GetMPLSTunnel(bg_, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_NE(missing.error().message().find("get mpls tunnel 00000000-0000-4000-8000-000000000000"),
            std::string::npos);

  // A bad address fails the batch with the operation's phrase and writes nothing.
  store::MPLSTunnel bad = T(net, obs, 9, 1);
  bad.IngressLSRID = "not-an-address";
  auto n = store_->UpsertMPLSTunnels(bg_, {bad});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("upsert mpls tunnels batch"), std::string::npos);
  EXPECT_EQ(store_->ListMPLSTunnelsByObserver(bg_, obs)->size(), 1u);
}

TEST_F(MPLSTunnelTest, ListKeepsOneObservationPerTunnelAndFilters) {
  std::string net = NewNetwork();
  std::string r1 = NewDevice(), r2 = NewDevice(), r3 = NewDevice(), r4 = NewDevice();
  std::map<std::string, std::string> names{{r1, "r1"}, {r2, "r2"}, {r3, "r3"}, {r4, "r4"}};
  // Tunnel 1: head at r1, transit at r2. Tunnel 2: transit at r2 and r3 (r3 seen last).
  // Tunnel 3: head and tail at r4, down.
  store::MPLSTunnel t1h = T(net, r1, 1, 1, 1, "b-one");
  t1h.HeadendDeviceID = r1;
  Upsert({t1h, T(net, r2, 1, 2, 1, "b-one"), T(net, r2, 2, 2, 1, "")}, 3);
  // Makes r2's rows 30 seconds older, so that r3's sighting of tunnel 2 is the latest and stands
  // for that tunnel.
  Age("mpls_tunnel", "observed_by_device_id = $1::uuid", Args(r2), 30);
  Upsert({T(net, r3, 2, 2, 1, ""), T(net, r4, 3, 4, 2, "a-three")}, 2);

  struct Case {
    std::string name;
    store::MPLSTunnelListFilter filter;
    std::vector<std::string> want;
    int64_t total;
  };
  // Rows are ordered by name: "a-three", "b-one", then the unnamed tunnel 2. Role is matched after
  // one row per tunnel is chosen: "transit" finds r3/2/2 but not r2/2/1, because r1's row stands
  // for tunnel 1. The device filter comes before the choice: both of r2's rows appear, although
  // neither is chosen without it. The total ignores the limit, so limit 1 still reports 3, but a
  // page past the end reports 0.
  std::vector<Case> cases = {
      {"one row per tunnel, empty names last", {}, {"r4/4/3", "r1/1/1", "r3/2/2"}, 3},
      {"all observations", {.AllObservations = true}, {"r4/4/3", "r1/1/1", "r2/2/1", "r2/2/2", "r3/2/2"}, 5},
      {"up", {.Status = "up"}, {"r1/1/1", "r3/2/2"}, 2},
      {"down", {.Status = "down"}, {"r4/4/3"}, 1},
      {"up heads", {.Status = "up", .Role = "head"}, {"r1/1/1"}, 1},
      {"transit of the chosen rows", {.Role = "transit"}, {"r3/2/2"}, 1},
      {"transit of all observations", {.Role = "transit", .AllObservations = true}, {"r2/2/1", "r2/2/2", "r3/2/2"}, 3},
      {"tail includes head and tail", {.Role = "tail"}, {"r4/4/3"}, 1},
      {"unknown status keeps nothing", {.Status = "sideways"}, {}, 0},
      {"unknown role keeps nothing", {.Role = "middle"}, {}, 0},
      {"device as head end", {.DeviceID = r1}, {"r1/1/1"}, 1},
      {"device as observer", {.DeviceID = r2}, {"r2/2/1", "r2/2/2"}, 2},
      {"paged", {.Limit = 1, .Offset = 1}, {"r1/1/1"}, 3},
      {"offset past the end", {.Offset = 10}, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = List(net, c.filter, names);
    EXPECT_EQ(got.first, c.want) << c.name;
    EXPECT_EQ(got.second, c.total) << c.name;
  }

  // A limit of 0 means 100.
  std::string many_obs = NewDevice();
  std::vector<store::MPLSTunnel> many;
  // Indexes 1000 to 1129 do not meet tunnels 1 to 3, so the network then holds 133 tunnels.
  for (int i = 0; i < 130; ++i) many.push_back(T(net, many_obs, 1000 + i, 1));
  Upsert(many, 130);
  auto page = store_->ListMPLSTunnels(bg_, net, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first.size(), 100u);
  EXPECT_EQ(page->second, 133);
}

TEST_F(MPLSTunnelTest, DeviceByAnyAddressPrefersCandidateAddressesThenRouterIDThenManagement) {
  std::string area;
  std::string net = NewNetwork(&area);
  std::string other_net = NewNetwork();
  std::string rid_a, rid_b, rid_c;
  std::string a = NewDevice(&rid_a), b = NewDevice(&rid_b), c = NewDevice(&rid_c), outside = NewDevice();
  // a belongs to the network through an area, b directly, c not at all, and outside to the other
  // network, so the cases cover each kind of membership.
  JoinArea(a, area);
  JoinNetwork(b, net);
  JoinNetwork(outside, other_net);
  // b's management address is a's router ID; c (no membership) owns 198.51.100.9.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET management_ip = $2::inet WHERE id = $1::uuid", Args(b, rid_a)));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET management_ip = '198.51.100.7' WHERE id = $1::uuid", Args(b)));
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO device_address (device_id, address, addr_type, source) VALUES "
                           "($1::uuid, '198.51.100.20', 'loopback', 'lsdb'), ($2::uuid, $3::inet, 'interface', 'lsdb'),"
                           "($4::uuid, '198.51.100.9', 'loopback', 'lsdb')",
                           Args(a, b, rid_b, outside)));
  // Now b's router ID is claimed twice: by b as a listed address and by a as its management
  // address. The lookup of rid_b has to give b.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET management_ip = $2::inet WHERE id = $1::uuid", Args(a, rid_b)));

  struct Case {
    std::string name, network, address, want;
  };
  std::vector<Case> cases = {
      {"router ID through area membership", net, rid_a, a},
      {"candidate address", net, "198.51.100.20", a},
      {"candidate address before another's management address", net, rid_b, b},
      {"management address of a direct member", net, "198.51.100.7", b},
      {"address given with a prefix length", net, "198.51.100.7/32", b},
      {"device of another network", net, "198.51.100.9", ""},
      {"device of no network", net, rid_c, ""},
      {"the other network's device", other_net, "198.51.100.9", outside},
      {"nobody's", net, "203.0.113.1", ""},
  };
  for (const auto& c : cases) {
    auto got = store_->GetDeviceIDByAnyAddress(bg_, c.network, c.address);
    // Finding nobody is a success with an empty string, so a caller has to test the value as well.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // 300 exceeds the largest octet, 255. Text that is no address is an error, unlike an address
  // that nobody has.
  auto bad = store_->GetDeviceIDByAnyAddress(bg_, net, "10.0.0.300");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("resolve device by address 10.0.0.300"), std::string::npos);
}

TEST_F(MPLSTunnelTest, CapabilityFlagAndHeadEnds) {
  std::string net = NewNetwork();
  std::string d = NewDevice(), e = NewDevice(), f = NewDevice();
  // PostgreSQL keeps in xmin the transaction that wrote a row version, and an UPDATE makes a new
  // version even when the values are equal. An unchanged xmin thus shows that nothing was written.
  auto xmin = [&] { return One("SELECT xmin::text FROM device WHERE id = $1::uuid", Args(d)); };
  std::string before = xmin();
  ASSERT_TRUE(store_->SetDeviceMPLSCapable(bg_, d, false));
  EXPECT_EQ(xmin(), before) << "an unchanged flag writes no row";
  ASSERT_TRUE(store_->SetDeviceMPLSCapable(bg_, d, true));
  EXPECT_EQ(One("SELECT mpls_capable::text FROM device WHERE id = $1::uuid", Args(d)), "true");
  EXPECT_NE(xmin(), before);
  EXPECT_TRUE(store_->SetDeviceMPLSCapable(bg_, "00000000-0000-4000-8000-000000000000", true));

  // f observes both tunnels but heads neither. d heads the one that is up and e the one that is
  // down, so d alone is expected.
  store::MPLSTunnel up = T(net, f, 1, 2);
  up.HeadendDeviceID = d;
  store::MPLSTunnel down = T(net, f, 2, 1, 2);
  down.HeadendDeviceID = e;
  Upsert({up, down}, 2);
  auto heads = store_->ListMPLSTunnelHeadendDevices(bg_, {d, e, f});
  ASSERT_TRUE(heads) << heads.error().message();
  EXPECT_EQ(*heads, std::set<std::string>{d});
  // No devices asked for gives an empty set, not every head end.
  auto none = store_->ListMPLSTunnelHeadendDevices(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lantix::store::postgres
