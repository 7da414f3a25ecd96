/*
 * Runs the global search against a real store and checks which rows are found, in what order, and
 * which field each hit names. The fixture inserts devices and interfaces through the store, and
 * each test then queries for a fresh token so that rows left by others do not match. The cases
 * cover literal treatment of wildcards, ranking of prefix matches, network queries on interface
 * addresses, and the empty and failing outcomes. Where ranking matters, lists are compared in
 * order; where it does not, they are compared as sets.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Hits are flattened to "id/field" strings, so one comparison checks the row found, the reported
// field and, for vectors, the order.
class GlobalSearchTest : public RoutesFixture {
 protected:
  // A device with the given identity columns (column name to value).
  std::string Device(const std::map<std::string, std::string>& columns) {
    // The base row comes from the fixture and each column is then set by its own UPDATE. Columns
    // left out of the map keep what NewDevice gave them.
    const std::string id = NewDevice();
    for (const auto& [col, value] : columns) {
      // Column names come from the test's own table, never from input.
      EXPECT_TRUE(store_->Exec(bg_, "UPDATE device SET " + col + " = $2 WHERE id = $1::uuid",
                               Args(id, value)));
    }
    return id;
  }

  std::string Port(const std::string& device, const std::string& ip, const std::string& name = "",
                   const std::string& alias = "", const std::string& descr = "") {
    // NULLIF stores an omitted text as NULL instead of an empty string, so the search's COALESCE
    // branches are exercised.
    return One(
        "INSERT INTO interface (device_id, ip_address, if_name, if_alias, if_descr) "
        "VALUES ($1::uuid, $2::inet, NULLIF($3, ''), NULLIF($4, ''), NULLIF($5, '')) "
        "RETURNING id::text",
        Args(device, ip, name, alias, descr));
  }

  std::vector<std::string> DeviceHits(const std::string& query, int64_t limit = 50) {
    auto r = store_->GlobalSearch(bg_, query, limit);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the check below avoids reading a missing result.
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : r->Devices) out.push_back(d.ID + "/" + d.MatchField);
    }
    return out;
  }
};

TEST_F(GlobalSearchTest, DevicesMatchLiterallyAndRankPrefixesFirst) {
  const std::string tok = Unique("gs");
  // The names form pairs that differ only if wildcards are literal: an unescaped "_" in "-10_1"
  // would also match "-1001", and an unescaped "%" in "-50%" would also match "-500".
  const std::string underscore = Device({{"hostname", tok + "-10_1"}});
  const std::string digits = Device({{"hostname", tok + "-1001"}});
  const std::string percent = Device({{"hostname", tok + "-50%off"}});
  const std::string fifty = Device({{"hostname", tok + "-500"}});
  const std::string core = Device({{"hostname", "zz-" + tok + "-core-1"}});
  // Contains the query only inside its model; its host name sorts first.
  const std::string model = Device({{"hostname", "aa-" + tok}, {"model", "mx-zz-" + tok + "-core-9"}});

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"underscore is literal", tok + "-10_1", {underscore + "/hostname"}},
      {"percent is literal", tok + "-50%", {percent + "/hostname"}},
      {"prefix match first, inner match after with the default field",
       "zz-" + tok + "-core",
       {core + "/hostname", model + "/hostname"}},
      {"nothing", tok + "-nothing-here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceHits(c.query), c.want);
  }
  // Six devices contain the token followed by a dash: four at the start of the host name, one
  // inside it and one only in its model. The limit of 2 therefore really cuts the list.
  EXPECT_EQ(DeviceHits(tok + "-", 2).size(), 2u) << "the limit caps the list";
  (void)digits;
  (void)fifty;
}

TEST_F(GlobalSearchTest, MatchFieldIsTheFirstPrefixMatch) {
  // Each case names the field expected from the order of the CASE branches. With both model and
  // platform starting with the token, model wins; a host name that merely contains the token loses
  // to a later field that starts with it.
  struct Case {
    std::map<std::string, std::string> columns;  // "$T" stands for the case's token
    std::string want;
  };
  const Case cases[] = {
      {{{"hostname", "$T-h"}}, "hostname"},
      {{{"dns_name", "$T.example.net"}}, "dns_name"},
      {{{"vendor", "$T-vendor"}}, "vendor"},
      {{{"model", "$T-m"}, {"platform", "$T-p"}}, "model"},
      {{{"platform", "$T-p"}}, "platform"},
      {{{"software_version", "$T-17.3"}}, "software_version"},
      {{{"hostname", "x-$T"}, {"software_version", "$T-1"}}, "software_version"},
      {{{"hostname", "x-$T"}}, "hostname"},  // inside a field only: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string tok = Unique("mf");
    std::map<std::string, std::string> columns;
    // Handles values that begin with the placeholder by dropping its two characters: "$T-h"
    // becomes the token plus "-h". Values that begin otherwise come out wrong here and are
    // overwritten by the next loop.
    for (const auto& [col, value] : c.columns) columns[col] = tok + value.substr(2);
    for (const auto& [col, value] : c.columns) {
      // Keeps the text before the placeholder, so "x-$T" becomes "x-" plus the token, a match that
      // is not a prefix.
      if (!value.starts_with("$T")) columns[col] = value.substr(0, value.find("$T")) + tok;
    }
    const std::string id = Device(columns);
    auto r = store_->GlobalSearch(bg_, tok, 10);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Devices.size(), 1u);
    EXPECT_EQ(r->Devices[0].ID, id);
    EXPECT_EQ(r->Devices[0].MatchField, c.want);
    EXPECT_EQ(r->Devices[0].DeviceType, "unknown");
  }
  // The router ID and the system ID match too.
  std::string rid;
  const std::string by_rid = NewDevice(&rid);
  auto r = store_->GlobalSearch(bg_, rid, 10);
  ASSERT_TRUE(r);
  // Only a non-empty list is required, since a longer router ID can contain this one as text. The
  // tested device must still come first.
  ASSERT_FALSE(r->Devices.empty());
  EXPECT_EQ(r->Devices[0].ID, by_rid);
  EXPECT_EQ(r->Devices[0].MatchField, "router_id");
  // Two four-digit hex groups from the process id and a random number, so that runs sharing a
  // database rarely collide. A process id of 4660 gives "1234" as the first group.
  const std::string sysid = fmt::format("{:04x}.{:04x}.beef", getpid() % 65536, rand() % 65536);
  const std::string by_sysid = Device({{"system_id", sysid}});
  r = store_->GlobalSearch(bg_, sysid, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Devices.size(), 1u);
  EXPECT_EQ(r->Devices[0].ID, by_sysid);
  EXPECT_EQ(r->Devices[0].MatchField, "system_id");
  EXPECT_EQ(r->Devices[0].SystemID, sysid);
}

TEST_F(GlobalSearchTest, InterfacesByTextAndByNetwork) {
  const std::string dev = Device({{"hostname", Unique("ifs")}});
  static std::atomic<int> k{0};
  // The counter moves the second octet through 190 to 199, so repeated runs in one process use
  // different networks until the eleventh wraps round.
  const std::string net = fmt::format("10.{}", 190 + k++ % 10);
  // The first three addresses lie in the .0.0/24 network and the fourth just outside it. The
  // address ending in .0.10 also contains .0.1 as text, which the address query below relies on.
  const std::string a = Port(dev, net + ".0.1");
  const std::string b = Port(dev, net + ".0.10");
  const std::string c = Port(dev, net + ".0.200");
  const std::string d = Port(dev, net + ".1.1");
  const std::string tok = Unique("ifname");
  const std::string named = Port(dev, net + ".2.1", tok + "-xe0", "uplink to " + tok);
  const std::string aliased = Port(dev, net + ".2.2", "ge-" + tok, tok + "-core", "desc");

  auto ids = [&](const std::string& q) {
    auto r = store_->GlobalSearch(bg_, q, 50);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& i : r->Interfaces) out.push_back(i.ID + "/" + i.MatchField);
    }
    return out;
  };
  // Drops the order, for the queries whose ranking is not under test.
  auto as_set = [](std::vector<std::string> v) { return std::set<std::string>(v.begin(), v.end()); };
  // A prefix finds the addresses inside it though no text contains the mask.
  EXPECT_EQ(as_set(ids(net + ".0.0/24")),
            (std::set<std::string>{a + "/if_alias", b + "/if_alias", c + "/if_alias"}));
  // Host bits in the query are cleared before the lookup, so .0.5/24 names the same network as
  // .0.0/24.
  EXPECT_EQ(as_set(ids(net + ".0.5/24")), as_set(ids(net + ".0.0/24")));
  // An address is searched as text (and as a host network).
  EXPECT_EQ(as_set(ids(net + ".0.1")), (std::set<std::string>{a + "/ip_address", b + "/ip_address"}));
  // No stored text contains the mapped form, so this hit comes from the network condition alone,
  // through the unmapped /32, and carries the default field.
  EXPECT_EQ(as_set(ids("::ffff:" + net + ".1.1")), (std::set<std::string>{d + "/if_alias"}));
  // Alias and name prefixes rank first; the alias is named before the name.
  EXPECT_EQ(ids(tok), (std::vector<std::string>{aliased + "/if_alias", named + "/if_name"}));

  auto r = store_->GlobalSearch(bg_, tok + "-core", 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Interfaces.size(), 1u);
  const auto& hit = r->Interfaces[0];
  EXPECT_EQ(hit.DeviceID, dev);
  EXPECT_EQ(hit.IfName, "ge-" + tok);
  EXPECT_EQ(hit.IfDescr, "desc");
  // Port sets no area, and the query turns that NULL into an empty string.
  EXPECT_EQ(hit.AreaID, "");
  EXPECT_FALSE(hit.DeviceRouterID.empty());
  EXPECT_FALSE(hit.DeviceHostname.empty());
}

TEST_F(GlobalSearchTest, EmptyResultsAndErrors) {
  // Puts all three characters that need escaping into one query, which must still be a valid
  // pattern and match nothing.
  auto r = store_->GlobalSearch(bg_, Unique("none") + "-\\-%_", 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Devices.empty());
  EXPECT_TRUE(r->Interfaces.empty());
  // Empty lists must be written as empty arrays, not as null or left out.
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j.dump(), R"({"devices":[],"interfaces":[]})");

  // PostgreSQL rejects a negative LIMIT, which makes the device statement fail predictably. The
  // message prefix shows that the error came from that first statement.
  auto bad = store_->GlobalSearch(bg_, "x", -1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("global search devices: ")) << bad.error().message();
}

}  // namespace
}  // namespace lantix::store::postgres
