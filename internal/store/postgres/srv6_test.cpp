/*
 * Runs the SRv6 store calls against a real database and checks both their results and the rows
 * they leave behind. The first fixture supplies builders for locators and observations plus small
 * readers, and its tests cover replacing an area's snapshot, reading it by device or area, and
 * failing inside a transaction. The derived fixture sets up a topology in which each address range
 * exercises a different ownership rule. Its tests then resolve SIDs in those ranges and compare
 * the owners and the verdict. Memberships have to be inserted explicitly, since writing an
 * observation does not create them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

class SRv6Test : public RoutesFixture {
 protected:
  // The defaults describe a locator that counts for ownership: topology 0, algorithm 0, no flags
  // and null prefix flags. A test thus names only the values it is about.
  static store::SRv6Locator Loc(std::string prefix, uint16_t mtid = 0, uint8_t algorithm = 0,
                                uint8_t flags = 0, std::optional<uint8_t> prefix_flags = {}) {
    store::SRv6Locator l;
    l.Prefix = std::move(prefix);
    l.MTID = mtid;
    l.Algorithm = algorithm;
    l.Flags = flags;
    l.PrefixFlags = prefix_flags;
    return l;
  }
  // AreaID stays empty because ReplaceSRv6Observations takes the area from its own argument.
  static store::SRv6Observation Obs(const std::string& device, std::vector<store::SRv6Locator> locs,
                                    std::string data = R"({"end_sids":[]})") {
    store::SRv6Observation o;
    o.DeviceID = device;
    o.Data = std::move(data);
    o.Locators = std::move(locs);
    return o;
  }
  void Join(const std::string& device, const std::string& area) {
    auto tag = store_->Exec(bg_,
                            "INSERT INTO device_area_membership (device_id, area_id, role) "
                            "VALUES ($1::uuid, $2::uuid, 'internal')",
                            Args(device, area));
    ASSERT_TRUE(tag) << tag.error().message();
  }
  int64_t Locators(const std::string& area) {
    return std::stoll(
        One("SELECT count(*)::text FROM srv6_locator WHERE area_id = $1::uuid", Args(area)));
  }
  // Turns each observation into "area/device" in the order the query returned. A failed result is
  // recorded as a test failure and yields an empty vector, so a comparison with an empty list
  // cannot hide the error.
  std::vector<std::string> Devices(const Result<std::vector<store::SRv6Observation>>& got) {
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& o : *got) out.push_back(o.AreaID + "/" + o.DeviceID);
    return out;
  }
};

TEST_F(SRv6Test, ReplaceSwapsTheWholeAreaAndLeavesOtherAreasAlone) {
  std::string inst = NewInstance("isis");
  std::string a = NewAreaIn(inst, "level-1");
  std::string b = NewAreaIn(inst, "level-2");
  std::string d1 = NewDevice(), d2 = NewDevice();
  // The repeated locator key is stored once and is no error.
  ASSERT_TRUE(store_->ReplaceSRv6Observations(
      bg_, a,
      {Obs(d1, {Loc("fd00:1::/48"), Loc("fd00:1::/48", 0, 0, 0x80), Loc("fd00:1::/48", 2)}),
       Obs(d2, {Loc("fd00:2::/48", 0, 128, 0, 0x20)})}));
  // The same device in a second area acts as the control: replacing area a must not touch this
  // row.
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, b, {Obs(d1, {Loc("fd00:3::/48")})}));
  // Four locators were passed for area a. The second repeats the key of the first, as flags are
  // not part of the key, while topology 2 makes the third distinct: two for d1 plus one for d2
  // gives 3.
  EXPECT_EQ(Locators(a), 3);
  EXPECT_EQ(One("SELECT flags || '/' || COALESCE(prefix_flags::text, 'null') FROM srv6_locator "
                "WHERE area_id = $1::uuid AND device_id = $2::uuid AND mtid = 0",
                Args(a, d1)),
            "0/null");  // the first of the repeated entries wins
  // 0x20 went in as prefix flags and reads back as decimal 32.
  EXPECT_EQ(One("SELECT prefix_flags::text FROM srv6_locator WHERE area_id = $1::uuid AND "
                "device_id = $2::uuid",
                Args(a, d2)),
            "32");

  // A second snapshot of the area replaces what the first wrote.
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, a, {Obs(d2, {}, R"({"end_sids":[1]})")}));
  // The second snapshot names only d2, so d1's observation has to disappear and not just d2's be
  // updated.
  auto area_a = store_->GetAreaSRv6(bg_, a);
  EXPECT_EQ(Devices(area_a), std::vector<std::string>{a + "/" + d2});
  ASSERT_TRUE(area_a && area_a->size() == 1);
  // The text differs from what was sent by one space, because jsonb stores the parsed value and
  // prints it in its own format.
  EXPECT_EQ((*area_a)[0].Data, R"({"end_sids": [1]})");
  // GetAreaSRv6 reads only the observation table and leaves Locators unfilled, so this holds
  // whatever is stored; the count from srv6_locator below is what shows the old locators are gone.
  EXPECT_TRUE((*area_a)[0].Locators.empty());
  EXPECT_GT((*area_a)[0].ObservedAt.time_since_epoch().count(), 0);
  EXPECT_EQ(Locators(a), 0);

  // An empty snapshot is valid and clears the area, since the delete runs before the loop over
  // observations.
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, a, {}));
  EXPECT_TRUE(Devices(store_->GetAreaSRv6(bg_, a)).empty());
  EXPECT_EQ(Devices(store_->GetAreaSRv6(bg_, b)), std::vector<std::string>{b + "/" + d1});
  EXPECT_EQ(Locators(b), 1);
}

// GetDeviceSRv6 joins the membership table, while GetAreaSRv6 reads the observations alone.
// Removing a membership therefore hides a stored observation from the first and not from the
// second.
TEST_F(SRv6Test, DeviceViewFollowsCurrentMembershipsAreaViewDoesNot) {
  std::string inst = NewInstance("isis");
  std::string a = NewAreaIn(inst, "level-1");
  std::string b = NewAreaIn(inst, "level-2");
  std::string d1 = NewDevice(), d2 = NewDevice();
  Join(d1, a);
  Join(d1, b);
  Join(d2, b);
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, a, {Obs(d1, {})}));
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, b, {Obs(d1, {}), Obs(d2, {})}));
  auto both = Devices(store_->GetDeviceSRv6(bg_, d1));
  std::vector<std::string> want = {a + "/" + d1, b + "/" + d1};
  // Area ids are generated, so which of the two sorts first is unknown until run time; sorting the
  // expected keys matches the query's ORDER BY.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(both, want);

  // Only the membership row goes; d1's observation in area b stays stored.
  auto tag = store_->Exec(
      bg_, "DELETE FROM device_area_membership WHERE device_id = $1::uuid AND area_id = $2::uuid",
      Args(d1, b));
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(Devices(store_->GetDeviceSRv6(bg_, d1)), std::vector<std::string>{a + "/" + d1});
  std::vector<std::string> area_b = {b + "/" + d1, b + "/" + d2};
  std::sort(area_b.begin(), area_b.end());
  EXPECT_EQ(Devices(store_->GetAreaSRv6(bg_, b)), area_b);
  EXPECT_TRUE(Devices(store_->GetDeviceSRv6(bg_, NewDevice())).empty());
}

TEST_F(SRv6Test, BadObservationsFailWithTheirPhraseAndTheTransactionKeepsTheOldOnes) {
  std::string inst = NewInstance("isis");
  std::string a = NewAreaIn(inst, "level-2");
  std::string d1 = NewDevice(), d2 = NewDevice();
  // The stored snapshot belongs to d1, while the failing ones use d2 or an unknown device, so
  // anything left by a failed attempt would show up in the checks.
  ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, a, {Obs(d1, {Loc("fd00:9::/48")})}));
  struct Case {
    std::string name;
    std::vector<store::SRv6Observation> obs;
    std::string phrase;
    Code code;
  };
  // A well-formed UUID gets past the cast, so the insert fails because no such device exists and
  // not because of its syntax.
  const std::string ghost = "00000000-0000-4000-8000-0000000000aa";
  const Case cases[] = {
      {"ipv4 locator", {Obs(d2, {Loc("198.18.0.0/24")})}, "insert SRv6 locator: ", Code::kInternal},
      {"mtid above 4095", {Obs(d2, {Loc("fd00:8::/48", 4096)})}, "insert SRv6 locator: ",
       Code::kInternal},
      {"host bits", {Obs(d2, {Loc("fd00:8::1/48")})}, "insert SRv6 locator: ", Code::kInternal},
      {"device twice", {Obs(d2, {}), Obs(d2, {})}, "insert SRv6 observation: ", Code::kDuplicate},
      {"unknown device", {Obs(ghost, {})}, "insert SRv6 observation: ", Code::kInternal},
      {"not json", {Obs(d2, {}, "{")}, "insert SRv6 observation: ", Code::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ReplaceSRv6Observations opens no transaction of its own, so its delete is undone only when
    // the caller wraps it like this. In the "device twice" case even one successful insert has to
    // be rolled back.
    auto st = store_->WithTx(bg_, [&](store::Store& tx) {
      return tx.ReplaceSRv6Observations(bg_, a, c.obs);
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.phrase)) << st.error().message();
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    EXPECT_EQ(Devices(store_->GetAreaSRv6(bg_, a)), std::vector<std::string>{a + "/" + d1});
    EXPECT_EQ(Locators(a), 1);
  }
  // An unknown area passes the delete, which simply matches nothing, and fails at the first
  // insert.
  auto st = store_->ReplaceSRv6Observations(bg_, "00000000-0000-4000-8000-0000000000bb",
                                            {Obs(d1, {})});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("insert SRv6 observation: ")) << st.error().message();
}

// Owners of service SIDs: one network with AS 65010 (two IS-IS levels, one EVPN
// instance) and AS 65020 (one area, whose locators never count for the instance).
class SRv6OwnersTest : public SRv6Test {
 protected:
  void SetUp() override {
    SRv6Test::SetUp();
    // A fatal assertion or skip in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    std::string inst = NewInstance("isis", "", 65010);
    l1_ = NewAreaIn(inst, "level-1");
    l2_ = NewAreaIn(inst, "level-2");
    other_as_area_ = NewAreaIn(NewInstance("isis", "", 65020), "level-2");
    // The EVPN instance must carry the same AS id as the IS-IS instance's routing domain, because
    // that id is what links locators to instances in the owner query. It is read back here since
    // the helper returns only the instance id.
    std::string as = One(
        "SELECT rd.as_id::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = "
        "pi.routing_domain_id WHERE pi.id = $1::uuid",
        Args(inst));
    std::string rd = One("SELECT routing_domain_id::text FROM protocol_instance WHERE id = $1::uuid",
                         Args(inst));
    std::string target = One(
        "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ($1, "
        "'198.18.0.1', $2::uuid, $3::uuid) RETURNING id::text",
        Args(Unique("srv6-target"), as, rd));
    instance_ = One(
        "INSERT INTO evpn_instance (as_id, target_id, rd) VALUES ($1::uuid, $2::uuid, "
        "'65010:1') RETURNING id::text",
        Args(as, target));

    pe1_ = NewHost("pe1");
    pe2_ = NewHost("pe2");
    gone_ = NewHost("gone");
    Join(pe1_, l1_);
    Join(pe1_, l2_);
    Join(pe2_, l2_);
    Join(gone_, l2_);
    // pe2 is a real member of the other AS's area, so its fd00:a::/48 locator there can be ruled
    // out by the AS condition alone.
    Join(pe2_, other_as_area_);
    // Level 1 holds pe1's fd00:a::/48 and a fd00:c::/48 with the down bit 0x80, the only locator
    // in that range.
    ASSERT_TRUE(store_->ReplaceSRv6Observations(
        bg_, l1_, {Obs(pe1_, {Loc("fd00:a::/48"), Loc("fd00:c::/48", 0, 0, 0x80)})}));
    // fd00:b::/48 is announced by two devices. The d and e ranges carry one excluded prefix flag
    // each, 0x80 and 0x40, and f carries 0x20, which the mask 192 lets through. Each range thus
    // tests one rule by itself.
    ASSERT_TRUE(store_->ReplaceSRv6Observations(
        bg_, l2_,
        {Obs(pe1_, {Loc("fd00:a::/48", 2), Loc("fd00:b::/48")}),
         Obs(pe2_, {Loc("fd00:b::/48"), Loc("fd00:d::/48", 0, 0, 0, 0x80),
                    Loc("fd00:e::/48", 0, 0, 0, 0x40), Loc("fd00:f::/48", 0, 1, 0, 0x20)}),
         Obs(gone_, {Loc("fd00:a::/48")})}));
    ASSERT_TRUE(store_->ReplaceSRv6Observations(bg_, other_as_area_,
                                                {Obs(pe2_, {Loc("fd00:a::/48")})}));
    // A router that has left the area keeps its observation but owns nothing there.
    auto tag = store_->Exec(bg_, "DELETE FROM device_area_membership WHERE device_id = $1::uuid",
                            Args(gone_));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  // The hostname is made unique per call, so tests compare device ids and check only that a name
  // is present.
  std::string NewHost(const std::string& name) {
    std::string id = NewDevice();
    auto tag = store_->Exec(bg_, "UPDATE device SET hostname = $2 WHERE id = $1::uuid",
                            Args(id, Unique(name)));
    EXPECT_TRUE(tag) << tag.error().message();
    return id;
  }

  std::string l1_, l2_, other_as_area_, instance_, pe1_, pe2_, gone_;
};

TEST_F(SRv6OwnersTest, OwnershipFollowsTheLocatorsThatCount) {
  struct Case {
    std::string name;
    std::string sid;
    std::string status;
    std::string want_ownership;
    // device/area/locator/mtid/algorithm of each owner, in order
    std::vector<std::string> want_owners;
  };
  auto key = [](const std::string& d, const std::string& a, const std::string& l, int m, int al) {
    return d + "|" + a + "|" + l + "|" + std::to_string(m) + "|" + std::to_string(al);
  };
  // pe1 announces fd00:a::/48 in both levels, with topology 0 in level 1 and 2 in level 2. That
  // makes two owner entries for one device.
  std::vector<std::string> two_areas = {key(pe1_, l1_, "fd00:a::/48", 0, 0),
                                        key(pe1_, l2_, "fd00:a::/48", 2, 0)};
  // Generated ids have no known order. They are all of equal length, so sorting the joined keys by
  // bytes gives the query's order of device, then area.
  std::sort(two_areas.begin(), two_areas.end());
  std::vector<std::string> two_devices = {key(pe1_, l2_, "fd00:b::/48", 0, 0),
                                          key(pe2_, l2_, "fd00:b::/48", 0, 0)};
  std::sort(two_devices.begin(), two_devices.end());
  // Ownership counts distinct devices, not entries: fd00:a::1:0:0:42 lies in fd00:a::/48 and finds
  // two rows, both of pe1, so it is "unique". fd00:b::7 also finds two rows, but of pe1 and pe2,
  // so it is "ambiguous".
  const Case cases[] = {
      {"one device in two areas", "fd00:a::1:0:0:42", "complete", "unique", two_areas},
      {"two devices", "fd00:b::7", "complete", "ambiguous", two_devices},
      {"no locator", "fd00:99::1", "complete", "unknown", {}},
      {"down bit", "fd00:c::1", "complete", "unknown", {}},
      {"external prefix", "fd00:d::1", "complete", "unknown", {}},
      {"re-advertised prefix", "fd00:e::1", "complete", "unknown", {}},
      {"other prefix flags count", "fd00:f::1", "complete", "unique",
       {key(pe2_, l2_, "fd00:f::/48", 0, 1)}},
      {"not complete", "fd00:a::1", "unresolved", "unknown", {}},
      {"no SID", "", "complete", "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::SRv6Service svc;
    svc.SID = c.sid;
    svc.Status = c.status;
    // A stale owner is planted so that every "unknown" case also proves the list is cleared,
    // including the last two, which return before any query.
    svc.Owners.push_back(store::SRv6Owner{.DeviceID = "left over"});
    ASSERT_TRUE(store_->resolveSRv6Owners(bg_, {instance_}, svc));
    EXPECT_EQ(svc.Ownership, c.want_ownership);
    std::vector<std::string> got;
    for (const auto& o : svc.Owners) {
      got.push_back(key(o.DeviceID, o.AreaID, o.Locator, static_cast<int>(o.MTID),
                        static_cast<int>(o.Algorithm)));
      EXPECT_FALSE(o.Hostname.empty());
    }
    EXPECT_EQ(got, c.want_owners);
  }

  // Without an instance of the AS nothing owns, and a SID that is no address fails.
  store::SRv6Service svc;
  svc.SID = "fd00:a::1";
  svc.Status = "complete";
  // With no instance ids the AS subquery is empty, so no locator qualifies even though fd00:a::1
  // has owners for instance_. This is a successful "unknown", not an error.
  ASSERT_TRUE(store_->resolveSRv6Owners(bg_, {}, svc));
  EXPECT_EQ(svc.Ownership, "unknown");
  EXPECT_TRUE(svc.Owners.empty());
  // The text is passed on unchecked and fails in the inet cast, so the error carries the query's
  // phrase.
  svc.SID = "not an address";
  auto st = store_->resolveSRv6Owners(bg_, {instance_}, svc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("resolve SRv6 owners: ")) << st.error().message();
}

// pe2 is the single owner in fd00:f::/48. With its hostname NULL, COALESCE has to supply the empty
// string, and the owner must still be listed rather than dropped.
TEST_F(SRv6OwnersTest, OwnerWithoutHostnameReadsAsEmptyName) {
  auto tag = store_->Exec(bg_, "UPDATE device SET hostname = NULL WHERE id = $1::uuid", Args(pe2_));
  ASSERT_TRUE(tag) << tag.error().message();
  store::SRv6Service svc;
  svc.SID = "fd00:f::1";
  svc.Status = "complete";
  ASSERT_TRUE(store_->resolveSRv6Owners(bg_, {instance_}, svc));
  ASSERT_EQ(svc.Owners.size(), 1u);
  EXPECT_EQ(svc.Owners[0].DeviceID, pe2_);
  EXPECT_EQ(svc.Owners[0].Hostname, "");
}

}  // namespace
}  // namespace lantix::store::postgres
