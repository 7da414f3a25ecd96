/*
 * Runs the timer consistency report against a database filled through the fixture and checks its
 * findings, counters and errors. Each test creates areas, makes devices members of them, and joins
 * two devices with a link whose ends carry the facts to compare. The first test walks a table of
 * end pairs and checks the kinds of mismatch and their order. The second checks which links enter
 * the report at all: repeated areas, shared address keys, collectors, bare links, and empty or
 * malformed area lists.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// One end of a test link: the interface facts the report compares.
struct End {
  // An empty address is stored as NULL by Port, which is how the tests build unaddressed ends.
  std::string ip;
  std::optional<int> hello, dead;
  std::string auth, network_type;
  std::optional<int> mtu;
};

// Builds its rows in dependency order: areas first, then devices with Member, then ports and the
// link with Link.
class TimerReportTest : public RoutesFixture {
 protected:
  // A device that is a member of the given areas.
  std::string Member(const std::vector<std::string>& areas, bool collector = false) {
    const std::string d = NewDevice();
    for (const auto& a : areas) {
      // EXPECT is used because the fatal ASSERT macros return without a value and do not compile
      // in a function that returns a string.
      EXPECT_TRUE(store_->Exec(bg_,
                               "INSERT INTO device_area_membership (device_id, area_id) "
                               "VALUES ($1::uuid, $2::uuid)",
                               Args(d, a)));
    }
    if (collector) {
      EXPECT_TRUE(store_->Exec(bg_, "UPDATE device SET is_collector = true WHERE id = $1::uuid", Args(d)));
    }
    return d;
  }

  // Empty address, authentication and network type all go in as NULL, so the COALESCE calls of the
  // report are exercised. Returns the new interface id, which Link needs for binding.
  std::string Port(const std::string& device, const std::string& area, const End& e) {
    return One(
        "INSERT INTO interface (device_id, area_id, ip_address, ospf_hello_interval, "
        "ospf_dead_interval, ospf_auth_type, ospf_network_type, if_mtu) "
        "VALUES ($1::uuid, $2::uuid, $3::inet, $4::integer, $5::integer, NULLIF($6, ''), "
        "NULLIF($7, ''), $8::integer) RETURNING id::text",
        Args(device, area, e.ip.empty() ? std::optional<std::string>() : e.ip, e.hello, e.dead,
             e.auth, e.network_type, e.mtu));
  }

  // A bound link from a to b in `area`.
  void Link(const std::string& area, const std::string& a, const std::string& b, const End& ea,
            const End& eb) {
    const std::string ia = Port(a, area, ea);
    const std::string ib = Port(b, area, eb);
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO link (source_device_id, destination_device_id, link_type, "
                             "area_id, source_interface_id, destination_interface_id, segment_key) "
                             "VALUES ($1::uuid, $2::uuid, 'point-to-point', $3::uuid, $4::uuid, "
                             "$5::uuid, $6)",
                             Args(a, b, area, ia, ib, ea.ip + "|" + eb.ip)));
  }

  // Keeps the order of the report, so comparing with a plain vector also checks the order of
  // findings.
  static std::vector<std::string> Types(const TimerConsistencyReport& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Mismatches) out.push_back(m.MismatchType);
    return out;
  }
};

TEST_F(TimerReportTest, MismatchKinds) {
  struct Case {
    const char* name;
    End a, b;
    std::vector<std::string> want;
  };
  // Absent values are written as {} and are stored as NULL. In the 5/20 p2p row both ends agree,
  // so only the non-default finding remains, while the same timers on nbma give nothing.
  const Case cases[] = {
      {"MTU differs without timers", {"10.60.0.1", {}, {}, "", "", 1500},
       {"10.60.0.2", {}, {}, "", "", 9000}, {"mtu"}},
      {"default timers on broadcast", {"10.60.0.1", 10, 40, "", "broadcast", {}},
       {"10.60.0.2", 10, 40, "", "broadcast", {}}, {}},
      {"equal non-default timers on p2p", {"10.60.0.1", 5, 20, "", "p2p", {}},
       {"10.60.0.2", 5, 20, "", "p2p", {}}, {"nondefault_timers"}},
      {"non-default timers on another network type", {"10.60.0.1", 5, 20, "", "nbma", {}},
       {"10.60.0.2", 5, 20, "", "nbma", {}}, {}},
      {"hello and network type differ, in that order",
       {"10.60.0.1", 10, 40, "", "broadcast", {}}, {"10.60.0.2", 5, 40, "", "p2p", {}},
       {"hello_interval", "network_type"}},
      {"dead interval and authentication", {"10.60.0.1", 10, 40, "md5", "", 1500},
       {"10.60.0.2", 10, 30, "none", "", 1500}, {"dead_interval", "auth_type"}},
      {"one hello absent stops after the MTU", {"10.60.0.1", 10, 40, "md5", "p2p", 1500},
       {"10.60.0.2", {}, 30, "none", "broadcast", 1400}, {"mtu"}},
      {"a missing dead interval is no mismatch", {"10.60.0.1", 10, {}, "", "", {}},
       {"10.60.0.2", 10, 40, "", "", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same two addresses. A fresh area with fresh devices keeps links of
    // earlier cases out of the report, where an equal address pair would be taken for a repeat.
    const std::string area = NewArea();
    const std::string a = Member({area});
    const std::string b = Member({area});
    Link(area, a, b, c.a, c.b);
    auto r = store_->GetTimerConsistencyReport(bg_, {area});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->InterfacesChecked, 2);
    EXPECT_EQ(Types(*r), c.want);
    for (const auto& m : r->Mismatches) {
      EXPECT_EQ(m.AreaID, area);
      EXPECT_EQ(m.InterfaceA.DeviceID, a);
      EXPECT_EQ(m.InterfaceB.DeviceID, b);
      EXPECT_EQ(m.InterfaceA.IPAddress, c.a.ip);
      // Depends on NewDevice giving the device a router id.
      EXPECT_FALSE(m.InterfaceA.RouterID.empty());
      EXPECT_TRUE(m.InterfaceA.Hostname.empty());
      EXPECT_EQ(m.InterfaceB.IfMtu, c.b.mtu);
    }
  }
}

TEST_F(TimerReportTest, WhichLinksAreCompared) {
  const std::string instance = NewInstance("ospfv2");
  const std::string a1 = NewAreaIn(instance, "0.0.0.1");
  const std::string a2 = NewAreaIn(instance, "0.0.0.2");
  const End mtu1{"10.61.0.1", {}, {}, "", "", 1500};
  const End mtu2{"10.61.0.2", {}, {}, "", "", 9000};

  // The source device is a member of both areas: reported once, counted as 2.
  const std::string both = Member({a1, a2});
  const std::string peer = Member({a1});
  // Asking for both areas returns this link twice, once per membership of its source. The second
  // row has the same address pair and is dropped, so the count is 2 and not 4.
  Link(a1, both, peer, mtu1, mtu2);
  auto r = store_->GetTimerConsistencyReport(bg_, {a1, a2});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InterfacesChecked, 2);
  EXPECT_EQ(Types(*r), std::vector<std::string>{"mtu"});

  // Ends without addresses share the key "-": only the first such link is compared.
  const std::string c1 = Member({a2});
  const std::string c2 = Member({a2});
  // Both unaddressed links differ in MTU, so comparing the two of them would give a count of 6 and
  // three mismatches instead of 4 and two.
  Link(a2, c1, c2, End{"", {}, {}, "", "", 1500}, End{"", {}, {}, "", "", 9000});
  Link(a2, c2, c1, End{"", {}, {}, "", "", 1400}, End{"", {}, {}, "", "", 9000});
  auto keyed = store_->GetTimerConsistencyReport(bg_, {a2});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->InterfacesChecked, 4) << "the first link of 'both' and one unaddressed link";
  EXPECT_EQ(keyed->Mismatches.size(), 2u);

  // Links with a collector end and links without timers or MTU are skipped.
  const std::string area = NewArea();
  const std::string col = Member({area}, true);
  const std::string x = Member({area});
  const std::string y = Member({area});
  // The MTUs differ here, so an empty report shows that the collector end alone excludes the link.
  Link(area, col, x, mtu1, mtu2);
  Link(area, x, y, End{"10.62.0.1"}, End{"10.62.0.2"});
  auto skipped = store_->GetTimerConsistencyReport(bg_, {area});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->InterfacesChecked, 0);
  EXPECT_TRUE(skipped->Mismatches.empty());

  // No area matches an empty array, so the call succeeds with an empty report.
  auto none = store_->GetTimerConsistencyReport(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->InterfacesChecked, 0);

  // The text fails the uuid cast in the database, and the error comes back with the prefix of the
  // report.
  auto bad = store_->GetTimerConsistencyReport(bg_, {"not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  EXPECT_TRUE(bad.error().message().starts_with("get timer consistency report: "));
}

}  // namespace
}  // namespace lantix::store::postgres
