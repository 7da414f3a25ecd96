/*
 * Writes interfaces into a test database through the store and checks what each read gives back:
 * which rows, in what order, and how missing values and errors appear. The fixture's insert helper
 * runs first and its returned records carry the IDs that later expectations use. Reads limited to
 * a device or area are kept apart by new devices and areas for each test, while reads over the
 * whole table rely on the address prefixes from Net16 or filter by device. One test needs no
 * database and checks the search mode and the SQL filter text that the paged list depends on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

class InterfaceReadsTest : public RoutesFixture {
 protected:
  // Inserts through the real upsert, then writes the name and speed with a direct UPDATE. That
  // statement sets both columns, so giving only one of them stores NULL in the other. The returned
  // record has the ID filled in by the upsert, but its own name and speed fields stay unset.
  Interface Add(const std::string& device, const std::string& area, const std::string& ip,
                const std::string& if_name = "", std::optional<int> speed = std::nullopt) {
    Interface i;
    i.DeviceID = device;
    i.AreaID = area;
    i.IPAddress = ip;
    i.LinkType = "point-to-point";
    EXPECT_TRUE(store_->UpsertInterface(bg_, i));
    if (!if_name.empty() || speed) {
      EXPECT_TRUE(store_->Exec(bg_, "UPDATE interface SET if_name = $2, speed_mbps = $3 WHERE id = $1::uuid",
                               Args(i.ID, if_name.empty() ? std::optional<std::string>() : if_name, speed)));
    }
    return i;
  }

  // Keeps the order of the rows, so comparing the result with a vector checks sorting as well as
  // content.
  static std::vector<std::string> Addresses(const std::vector<Interface>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.IPAddress);
    return out;
  }
};

// A /16 of its own per call ("10.N"), so that the lookups over the whole table meet
// only the calling test's rows.
std::string Net16() {
  // The remainder is taken before the addition, so the second octet runs from 200 to 249 and stays
  // a valid one. The counter is shared by the tests of one process, and a 51st call would start
  // again at 10.200.
  static std::atomic<int> k{0};
  return fmt::format("10.{}", 200 + k++ % 50);
}

TEST_F(InterfaceReadsTest, ListsByDeviceIDAndArea) {
  const std::string a1 = NewArea();
  const std::string a2 = NewArea();
  const std::string d1 = NewDevice();
  const std::string d2 = NewDevice();
  const std::string net = Net16();
  // The endings .0.9 and .0.10 tell the two orders apart: as text ".0.10" comes first, as an
  // address ".0.9" does.
  auto x = Add(d1, a1, net + ".0.9");
  auto y = Add(d1, a1, net + ".0.10");
  auto v6 = Add(d1, a1, "2001:db8:77::1");
  auto z = Add(d2, a2, net + ".1.1");

  auto by_device = store_->ListInterfacesByDevice(bg_, d1);
  ASSERT_TRUE(by_device) << by_device.error().message();
  // INET order: the family first, then the address (not the text).
  EXPECT_EQ(Addresses(*by_device),
            (std::vector<std::string>{net + ".0.9", net + ".0.10", "2001:db8:77::1"}));

  // The devices are passed in reverse, but only the number of rows is checked: three of d1 and one
  // of d2.
  auto by_devices = store_->ListInterfacesByDevices(bg_, {d2, d1});
  ASSERT_TRUE(by_devices);
  EXPECT_EQ(by_devices->size(), 4u);
  // An empty list of devices selects nothing. It is neither an error nor a request for every row.
  auto none = store_->ListInterfacesByDevices(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto by_ids = store_->ListInterfacesByIDs(bg_, {z.ID, x.ID});
  ASSERT_TRUE(by_ids);
  // Collected in a set because this read is checked for its members and not for their order.
  std::set<std::string> ids;
  for (const auto& i : *by_ids) ids.insert(i.ID);
  EXPECT_EQ(ids, (std::set<std::string>{z.ID, x.ID}));

  auto by_area = store_->ListInterfacesByArea(bg_, a2);
  ASSERT_TRUE(by_area);
  ASSERT_EQ(by_area->size(), 1u);
  EXPECT_EQ(by_area->front().DeviceID, d2);
  EXPECT_EQ(by_area->front().AreaID, a2);
  // Add leaves Source unset, so this is the value a row gets when the caller names none.
  EXPECT_EQ(by_area->front().Source, "ospf");

  auto by_areas = store_->ListInterfacesByAreas(bg_, {a1, a2});
  ASSERT_TRUE(by_areas);
  EXPECT_EQ(by_areas->size(), 4u);
  auto no_areas = store_->ListInterfacesByAreas(bg_, {});
  ASSERT_TRUE(no_areas);
  EXPECT_TRUE(no_areas->empty());
  // The drawing's read: the same rows in the same order, each with what names it.
  auto labels = store_->ListInterfaceLabelsByAreas(bg_, {a1, a2});
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), by_areas->size());
  // The sizes were asserted equal above, so indexing both lists with k stays in range. Comparing
  // position by position makes a different row order fail too.
  for (size_t k = 0; k < labels->size(); ++k) {
    const InterfaceLabel& l = (*labels)[k];
    const Interface& i = (*by_areas)[k];
    EXPECT_EQ(std::tie(l.ID, l.DeviceID, l.AreaID, l.IPAddress, l.Mask, l.PeerID, l.IfName, l.IfDescr, l.IfAlias),
              std::tie(i.ID, i.DeviceID, i.AreaID, i.IPAddress, i.Mask, i.PeerID, i.IfName, i.IfDescr, i.IfAlias));
  }
  auto no_labels = store_->ListInterfaceLabelsByAreas(bg_, {});
  ASSERT_TRUE(no_labels);
  EXPECT_TRUE(no_labels->empty());

  // A point-in-time read keeps the rows first seen by then.
  Age("interface", "id = $1::uuid", Args(y.ID), 7200);
  // Only y was set back, by two hours, which puts it before the cutoff of one hour ago. The other
  // three rows were written moments ago and must be absent.
  auto at = store_->ListInterfacesByAreasAt(bg_, {a1, a2}, Now() - 1h);
  ASSERT_TRUE(at);
  EXPECT_EQ(Addresses(*at), std::vector<std::string>{net + ".0.10"});

  auto bad = store_->ListInterfacesByDevice(bg_, "not-a-uuid");
  // A malformed ID comes back as an error with the operation's name in front, not as an empty
  // list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  EXPECT_TRUE(bad.error().message().starts_with("list interfaces by device: "));
  (void)v6;
}

// The area's list reads NULL columns as NULL and defaults them in the scan: it gives
// the same rows, field for field and in the same order, as the general list, for
// rows with every optional column NULL, every one set, or set to empty texts.
TEST_F(InterfaceReadsTest, AreaListGivesTheRowsOfTheGeneralList) {
  // Both lists are read from the same four rows, so a default applied in one read but not in the
  // other shows as a difference.
  const std::string area = NewArea();
  const std::string d = NewDevice();
  const std::string net = Net16();
  auto bare = Add(d, area, net + ".0.1");
  auto full = Add(d, area, net + ".0.2");
  auto empty = Add(d, area, net + ".0.3");
  auto noAddress = Add(d, area, "2001:db8:78::1");
  // The upsert has already stored a link type and a cost, so these two must be set to NULL by hand
  // before the row is really bare.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE interface SET link_type = NULL, cost = NULL WHERE id = $1::uuid",
                           Args(bare.ID)));
  // Each column gets a value that differs from its default, apart from the IS-IS metric: its 0 is
  // a stored value that must not be confused with NULL.
  ASSERT_TRUE(store_->Exec(
      bg_,
      "UPDATE interface SET mask = '255.255.255.252', ipv6_address = '2001:db8:9::2/64', ipv6_prefix_len = 64, "
      "peer_id = '10.255.0.9', peer_system_id = '0000.0000.0009', cost = 17, source = 'isis', if_index = 4, "
      "if_name = 'ge-0/0/1', if_descr = 'uplink \"a\"', if_alias = 'é', speed_mbps = 10000, if_mtu = 9000, "
      "dns_name = 'r1.example', ospf_hello_interval = 10, ospf_dead_interval = 40, ospf_auth_type = 'md5', "
      "ospf_network_type = 'p2p', isis_hello_interval = 3, isis_hold_time = 9, isis_metric = 0, "
      "isis_circuit_type = 'p2p', isis_level = 'level-2', isis_priority = 64 WHERE id = $1::uuid",
      Args(full.ID)));
  // An empty text and a NULL are different in the table, so this row takes another path through
  // the defaults than the bare one.
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE interface SET if_name = '', if_descr = '', if_alias = '', "
                           "dns_name = '', ospf_auth_type = '', ospf_network_type = '', link_type = '' WHERE id = $1::uuid",
                           Args(empty.ID)));
  // The address is removed after the insert because the upsert refuses an empty one. PostgreSQL
  // sorts NULL last in ascending order, which puts this row at the end.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE interface SET ip_address = NULL WHERE id = $1::uuid", Args(noAddress.ID)));

  auto general = store_->ListInterfacesByAreas(bg_, {area});
  ASSERT_TRUE(general) << general.error().message();
  auto byArea = store_->ListInterfacesByArea(bg_, area);
  ASSERT_TRUE(byArea) << byArea.error().message();
  ASSERT_EQ(byArea->size(), 4u);
  // Serialises the whole list through the record's own JSON form. The ordered JSON type keeps keys
  // in the order they were written, so two equal strings mean equal rows, equal fields and equal
  // order.
  auto text = [](const std::vector<Interface>& v) {
    TopologyGraph g;
    g.Interfaces = v;
    return nlohmann::ordered_json(g).dump();
  };
  EXPECT_EQ(text(*byArea), text(*general));
  // The fields the record's form leaves out when empty, compared on their own.
  for (size_t k = 0; k < byArea->size(); ++k) {
    // The comparison goes by index, which needs the two lists to be equally long. The equal texts
    // checked before stand for that.
    const Interface &a = (*byArea)[k], &b = (*general)[k];
    EXPECT_EQ(std::tie(a.ID, a.AreaID, a.IPAddress, a.Mask, a.PeerID, a.PeerSystemID, a.Cost, a.LinkType, a.Source),
              std::tie(b.ID, b.AreaID, b.IPAddress, b.Mask, b.PeerID, b.PeerSystemID, b.Cost, b.LinkType, b.Source));
  }
  // Fixed positions guard against both reads being wrong in the same way: the bare row is first,
  // the full one second, and the row without an address is last and reads as an empty string.
  EXPECT_EQ((*byArea)[0].ID, bare.ID);
  EXPECT_EQ((*byArea)[1].Source, "isis");
  EXPECT_EQ((*byArea)[3].IPAddress, "");
}

TEST_F(InterfaceReadsTest, GetByDeviceAndIP) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  const std::string net = Net16();
  auto i = Add(dev, area, net + ".2.1", "ge-1");
  auto got = store_->GetInterfaceByDeviceAndIP(bg_, dev, net + ".2.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, i.ID);
  EXPECT_EQ(got->IfName, "ge-1");
  // An address the device does not have is an error that IsNoRows recognises. The prefix put
  // before the message must not hide that from callers.
  auto missing = store_->GetInterfaceByDeviceAndIP(bg_, dev, net + ".2.2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(), "get interface by device and ip: entity not found");
}

TEST_F(InterfaceReadsTest, PagedListClampsSortsAndSearches) {
  const std::string area = NewArea();
  const std::string other = NewArea();
  const std::string dev = NewDevice();
  const std::string net = Net16();
  // 10050 rows: enough to see both the default page and the ceiling.
  std::vector<Interface> rows;
  // The references made below point into this vector, so it must not grow once they are taken.
  rows.reserve(10050);
  for (int k = 0; k < 10050; ++k) {
    Interface i;
    i.DeviceID = dev;
    i.AreaID = area;
    // Gives 250 hosts to each third octet: k = 0 is .0.1, k = 250 is .1.1 and the last, k = 10049,
    // is .40.50. Address order therefore equals insertion order, and an offset can be turned into
    // an expected address.
    i.IPAddress = fmt::format("{}.{}.{}", net, k / 250, k % 250 + 1);
    i.LinkType = "point-to-point";
    i.Cost = 10049 - k;  // cost falls as the address rises
    rows.push_back(i);
  }
  auto refs = Refs(rows);
  ASSERT_TRUE(store_->UpsertInterfacesBatch(bg_, refs));
  // A row in an area that is not asked for. If the area filter failed, the total would be 10051.
  // Its address lies outside the generated range.
  Add(dev, other, net + ".250.1");

  struct PageCase {
    const char* name;
    int64_t limit, offset;
    size_t want_rows;
    std::string want_first;
  };
  // The ceiling case asks for 50000 with 10050 rows present, so getting 10000 proves the clamp and
  // not a lack of rows. Offset 250 skips .0.1 to .0.250 and lands on .1.1.
  const PageCase pages[] = {
      {"limit 0 gives the default page", 0, 0, 100, net + ".0.1"},
      {"limit above the ceiling gives 10000", 50000, 0, 10000, net + ".0.1"},
      {"negative offset starts at the first row", 10, -5, 10, net + ".0.1"},
      {"offset", 10, 250, 10, net + ".1.1"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    auto page = store_->ListInterfacesByAreasPaginated(bg_, {area}, "", "text", "", "", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Total, 10050) << "the total ignores limit and offset";
    EXPECT_EQ(page->Interfaces.size(), c.want_rows);
    // Must stop here on an empty page, because front() on an empty vector is undefined.
    ASSERT_FALSE(page->Interfaces.empty());
    EXPECT_EQ(page->Interfaces.front().IPAddress, c.want_first);
  }

  struct SortCase {
    const char* name;
    std::string key, order;
    int want_first_cost;
  };
  // Cost and address run in opposite directions, so the first cost reveals the order used: 10049
  // belongs to the lowest address, 0 to the highest. The unknown key still honours "desc" and so
  // starts at the highest address. Its text never takes effect as SQL.
  const SortCase sorts[] = {
      {"cost descending", "cost", "desc", 10049},
      {"only the exact \"desc\" descends", "cost", "DESC", 0},
      {"an unknown key sorts by address", "cost; DROP TABLE interface", "desc", 0},
      {"address ascending", "ipAddress", "", 10049},
  };
  for (const auto& c : sorts) {
    SCOPED_TRACE(c.name);
    auto page = store_->ListInterfacesByAreasPaginated(bg_, {area}, "", "text", c.key, c.order, 5, 0);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->Interfaces.size(), 5u);
    EXPECT_EQ(page->Interfaces.front().Cost, c.want_first_cost);
  }
}

TEST_F(InterfaceReadsTest, PagedListSearchModes) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  const std::string net = Net16();
  // The four names differ in letter case, in a bracket that is special in a regex, and in the
  // pattern characters % and _, so each mode has something to tell apart.
  Add(dev, area, net + ".3.1", "GE-0/0/1", 1000);
  Add(dev, area, net + ".3.2", "ge-0/0/2", 10000);
  Add(dev, area, net + ".3.3", "xe-1/0/0(uplink)", 100);
  Add(dev, area, net + ".3.4", "100%_lo", 10);

  struct Case {
    const char* name;
    std::string search, mode;
    std::set<std::string> want;  // last octets
    std::string sort = "speed";
  };
  // Expected sets follow from the names above. In "e_0" the underscore stands for any one
  // character, so it finds the "e-0" in the first two names but not the "e-1" in the third. The
  // term "(uplink" is no valid regex, yet as plain text it occurs in the third name.
  const Case cases[] = {
      {"substring, any case", "ge-0", "text", {"1", "2"}},
      {"address text", net + ".3.3", "text", {"3"}},
      {"regex", "^ge-0/0/[12]$", "regex", {"1", "2"}},
      {"a regex that does not compile is searched as text", "(uplink", "regex", {"3"}},
      {"negated text keeps rows where neither column matches", "ge-0", "text_negate", {"3", "4"}},
      {"negated with an empty search keeps every row", "", "text_negate", {"1", "2", "3", "4"}},
      {"empty search keeps every row", "", "regex", {"1", "2", "3", "4"}},
      {"negated regex", "^(ge|xe)", "regex_negate", {"4"}},
      {"wildcards keep their pattern meaning", "e_0", "text", {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->ListInterfacesByAreasPaginated(bg_, {area}, c.search, c.mode, c.sort, "", 100, 0);
    ASSERT_TRUE(page) << page.error().message();
    std::set<std::string> got;
    // Cuts the address after its last dot, so .3.4 becomes "4" and the expectations do not depend
    // on the prefix this run received.
    for (const auto& i : page->Interfaces) got.insert(i.IPAddress.substr(i.IPAddress.rfind('.') + 1));
    EXPECT_EQ(got, c.want);
    // The total counts the rows that pass the search, not all rows of the area.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
  }

  // The negated regex mode is not checked first; the database refuses the pattern as
  // invalid input and the count statement reports it.
  auto bad = store_->ListInterfacesByAreasPaginated(bg_, {area}, "(uplink", "regex_negate", "", "", 10, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  EXPECT_TRUE(bad.error().message().starts_with("count interfaces paginated: ")) << bad.error().message();
}

TEST(SearchMode, ValidateAndFilter) {
  struct ModeCase {
    std::string pattern, mode, want;
  };
  // The mode changes in one case only: a pattern that fails to compile under "regex" becomes
  // "text". The other modes, even an unknown one, come back as given, whatever the pattern.
  const ModeCase modes[] = {
      {"(", "regex", "text"},
      {"", "regex", "regex"},
      {"^a+$", "regex", "regex"},
      {"(", "regex_negate", "regex_negate"},
      {"(", "text", "text"},
      {"(", "anything", "anything"},
      // Too long to compile safely here: the database judges it.
      {std::string(5000, '('), "regex", "regex"},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.pattern.substr(0, 10) + " " + c.mode);
    EXPECT_EQ(Store::validateSearchMode(c.pattern, c.mode), c.want);
  }

  static constexpr std::string_view kCols[] = {"a", "b"};
  struct FilterCase {
    std::string mode, want;
  };
  // The first condition lets every row through when the search is empty, in negated modes too. NOT
  // encloses the whole OR group, so a negated search drops a row as soon as one column matches. An
  // unknown mode gets the text form.
  const FilterCase filters[] = {
      {"text", "($2 = '' OR (a ILIKE '%' || $2 || '%' OR b ILIKE '%' || $2 || '%'))"},
      {"anything", "($2 = '' OR (a ILIKE '%' || $2 || '%' OR b ILIKE '%' || $2 || '%'))"},
      {"regex", "($2 = '' OR (a ~* $2 OR b ~* $2))"},
      {"text_negate", "($2 = '' OR NOT (a ILIKE '%' || $2 || '%' OR b ILIKE '%' || $2 || '%'))"},
      {"regex_negate", "($2 = '' OR NOT (a ~* $2 OR b ~* $2))"},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.mode);
    // The filter receives the placeholder and not the search term, so the term travels as a bound
    // value however often "$2" is repeated.
    EXPECT_EQ(Store::searchFilter("$2", c.mode, kCols), c.want);
  }
}

TEST_F(InterfaceReadsTest, AddressLookupsAndDNSEntries) {
  const std::string area = NewArea();
  const std::string x = NewDevice();
  const std::string y = NewDevice();
  const std::string net = Net16();
  // The same address on an OSPF row of X and a BGP row of Y: X owns it.
  Add(x, area, net + ".4.1");
  // No area is set, which makes this row different from the OSPF row that holds the same address.
  Interface bgp;
  bgp.DeviceID = y;
  bgp.IPAddress = net + ".4.1";
  ASSERT_TRUE(store_->UpsertBGPInterface(bg_, bgp));
  // A dual-stack row of Y.
  auto dual = Add(y, area, net + ".4.2");
  // Gives one row two addresses, so both must lead to Y in the lookup and both must appear in the
  // address list.
  ASSERT_TRUE(store_->UpdateInterfaceIPv6ByID(bg_, dual.ID, "2001:db8:44::2", 64));
  ASSERT_TRUE(store_->UpdateInterfaceDNSName(bg_, net + ".4.2", "y-dual.example.net"));

  auto found = store_->FindDevicesByAddresses(
      bg_, {net + ".4.1", net + ".4.2", "2001:db8:44::2", net + ".4.2/32", net + ".4.99"});
  ASSERT_TRUE(found) << found.error().message();
  // The size is checked before the lookups below because operator[] adds a missing key and would
  // change the map.
  EXPECT_EQ(found->size(), 3u) << "an input with a prefix length and an unknown address are absent";
  EXPECT_EQ((*found)[net + ".4.1"], x);
  EXPECT_EQ((*found)[net + ".4.2"], y);
  EXPECT_EQ((*found)["2001:db8:44::2"], y);
  auto empty = store_->FindDevicesByAddresses(bg_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto addrs = store_->ListInterfaceAddresses(bg_);
  ASSERT_TRUE(addrs) << addrs.error().message();
  // The list covers the whole table, so other devices are skipped. A multiset keeps repeats, so an
  // address listed twice for Y would fail.
  std::multiset<std::string> mine;
  for (const auto& a : *addrs) {
    if (a.DeviceID != y) continue;
    mine.insert(a.Address + (a.AreaScoped ? " area" : " none"));
  }
  EXPECT_EQ(mine, (std::multiset<std::string>{net + ".4.1 none", net + ".4.2 area",
                                              "2001:db8:44::2 area"}));

  auto dns = store_->ListInterfaceDNSEntries(bg_);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ((*dns)[net + ".4.2"], "y-dual.example.net");
  // An address without a name is listed with an empty string and not left out. Checking contains
  // first keeps at() from throwing.
  ASSERT_TRUE(dns->contains(net + ".4.1"));
  EXPECT_EQ(dns->at(net + ".4.1"), "");
}

}  // namespace
}  // namespace lantix::store::postgres
