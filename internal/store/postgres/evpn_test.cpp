// The EVPN observation store and its service views on a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Gives a test its own AS, network, routing domain and BMP target, then writes through the store
// and mostly reads back with plain SQL. A wrong value therefore shows even if the store's own read
// methods would hide it. The store, the context and the makers of rows such as instances and
// devices come from RoutesFixture.
class EVPNStoreTest : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // asked for here. Without the check the lines below would go on to use a database that may not
    // be set up.
    if (HasFatalFailure() || IsSkipped()) return;
    NewScope(as_, network_, rdomain_, 65010);
    target_ = NewTarget(as_, rdomain_);
  }

  // Makes one protocol instance and reads the AS, routing domain and network that came with it
  // into the three output strings. They are outputs rather than a return value because ASSERT_TRUE
  // works only in a function returning void.
  void NewScope(std::string& as, std::string& network, std::string& rdomain, int64_t asn,
                const std::string& in_network = "") {
    std::string inst = NewInstance("isis", "", asn);
    as = One("SELECT rd.as_id::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = "
             "pi.routing_domain_id WHERE pi.id = $1::uuid",
             Args(inst));
    rdomain = One("SELECT routing_domain_id::text FROM protocol_instance WHERE id = $1::uuid", Args(inst));
    // With in_network given, the new AS is moved there before its network is read below, so
    // network comes back equal to in_network. This is how a test gets two ASes in one network.
    if (!in_network.empty()) {
      auto tag = store_->Exec(bg_, "UPDATE autonomous_system SET network_id = $2::uuid WHERE id = $1::uuid",
                              Args(as, in_network));
      ASSERT_TRUE(tag) << tag.error().message();
    }
    network = One("SELECT network_id::text FROM autonomous_system WHERE id = $1::uuid", Args(as));
  }

  std::string NewTarget(const std::string& as, const std::string& rdomain) {
    static int n = 0;
    return One("INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ($1, $2::inet, "
               "$3::uuid, $4::uuid) RETURNING id::text",
               Args(Unique("evpn-target"), "127.0.10." + std::to_string(++n % 250 + 1), as, rdomain));
  }

  // Writes one observation, identified by its target and RD, and returns its id. An empty as means
  // the fixture's AS. On failure it records a test failure and returns an empty string, so the
  // caller goes on unless it checks the id.
  std::string Upsert(const std::string& target, const std::string& rd, const std::string& kind,
                     const std::string& encap = "", const std::string& name = "",
                     const std::vector<std::string>& rts = {}, const std::string& as = "") {
    store::EVPNInstance i;
    i.ASID = as.empty() ? as_ : as;
    i.TargetID = target;
    i.RD = rd;
    i.ServiceKind = kind;
    i.Encap = encap;
    i.Name = name;
    auto id = store_->UpsertEVPNInstance(bg_, i, rts);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  std::string Row(const std::string& sql, const std::string& id) { return One(sql, Args(id)); }

  std::string Member(const std::string& inst, const std::string& pe) {
    // One line per member: device, VNI, MAC count, IP count, oper, services. The COALESCE calls
    // are needed because joining NULL with || makes the whole result NULL. A missing device reads
    // as '-', and missing services read as 'null', the same text a stored JSON null would give.
    return One("SELECT COALESCE(pe_device_id::text, '-') || '|' || vni_or_label || '|' || mac_count || '|' || "
               "ip_count || '|' || oper || '|' || COALESCE(srv6_services::text, 'null') FROM evpn_member "
               "WHERE instance_id = $1::uuid AND pe_addr = $2::inet",
               Args(inst, pe));
  }

  // The membership write. It sets no MAC or IP count and no oper flag on the struct, so what the
  // row then holds for these is the store's doing. An empty srv6 means that no service list is
  // given.
  Status Mem(const std::string& inst, const std::string& pe, std::optional<std::string> dev, int64_t vni,
             std::string srv6 = "") {
    store::EVPNMember m;
    m.InstanceID = inst;
    m.PEAddr = pe;
    m.PEDeviceID = std::move(dev);
    m.VNIOrLabel = vni;
    m.SRv6Services = std::move(srv6);
    return store_->UpsertEVPNMember(bg_, m);
  }

  // A network of its own (removed with the fixture's others).
  std::string NewNetwork() {
    std::string inst = NewInstance("isis");
    return One("SELECT a.network_id::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = "
               "pi.routing_domain_id JOIN autonomous_system a ON a.id = rd.as_id WHERE pi.id = $1::uuid",
               Args(inst));
  }

  std::string as_, network_, rdomain_, target_;
};

TEST_F(EVPNStoreTest, InstanceUpsertKeepsWhatAnEmptyOrWeakerWriteWouldErase) {
  // The route targets are sorted, so the order in which a write names them does not matter. With
  // no route targets string_agg gives NULL and so the whole row would; the instance read here has
  // two throughout.
  const std::string sql =
      "SELECT service_kind || '|' || encap || '|' || name || '|' || stale || '|' || "
      "(SELECT string_agg(rt, ',' ORDER BY rt) FROM evpn_instance_rt WHERE instance_id = i.id) "
      "FROM evpn_instance i WHERE id = $1::uuid";
  std::string id = Upsert(target_, "192.0.2.1:100", "vpws", "mpls", "blue", {"65010:1", "65010:2"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Row(sql, id), "vpws|mpls|blue|false|65010:1,65010:2");
  // Kept as text and compared after the last step, to show that later writes update the row
  // without moving the time it was first seen.
  const std::string first = Row("SELECT first_seen::text FROM evpn_instance WHERE id = $1::uuid", id);

  struct Step {
    const char* name;
    std::string kind, encap, name_, want;
    std::vector<std::string> rts;
    bool mark_stale_first = false;
  };
  // The steps run in order on one row, so each expected text builds on the step before. For
  // example, vxlan is written in the second step, and the third, with an empty encap, still
  // expects it.
  const Step steps[] = {
      {"empty encap, name and rts keep the old ones", "vpws", "", "", "vpws|mpls|blue|false|65010:1,65010:2", {}},
      {"rts replaced, encap updated", "vpws", "vxlan", "", "vpws|vxlan|blue|false|65010:2,65010:3",
       {"65010:3", "65010:2"}},
      {"elan once seen", "elan", "", "red", "elan|vxlan|red|false|65010:2,65010:3", {}},
      {"never back to vpws; a write clears stale", "vpws", "srv6", "", "elan|srv6|red|false|65010:2,65010:3", {}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.mark_stale_first) {
      // Staleness is set for the whole target and checked first. Only then does 'false' in the
      // expected text prove that the write itself cleared the flag.
      ASSERT_TRUE(store_->MarkEVPNStaleByTarget(bg_, target_, true));
      EXPECT_EQ(Row("SELECT stale::text FROM evpn_instance WHERE id = $1::uuid", id), "true");
    }
    // The same id must come back each time: target and RD find the existing row, whatever else the
    // write changes.
    EXPECT_EQ(Upsert(target_, "192.0.2.1:100", s.kind, s.encap, s.name_, s.rts), id);
    EXPECT_EQ(Row(sql, id), s.want);
  }
  EXPECT_EQ(Row("SELECT first_seen::text FROM evpn_instance WHERE id = $1::uuid", id), first);
  EXPECT_EQ(One("SELECT count(*)::text FROM evpn_instance WHERE target_id = $1::uuid", Args(target_)), "1");

  auto got = store_->GetEVPNInstanceIDByTargetRD(bg_, target_, "192.0.2.1:100");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, id);
  // An RD that the target has not seen is a successful lookup with an empty id, so callers must
  // test the string as well as the status.
  got = store_->GetEVPNInstanceIDByTargetRD(bg_, target_, "192.0.2.1:101");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST_F(EVPNStoreTest, BadWritesFailWithTheirPhrase) {
  // The base value has a service kind the store refuses. The first case writes it as it is; the
  // next two copy it, set a valid kind and break one other field, so that each failure has a
  // single cause.
  store::EVPNInstance i{.ASID = as_, .TargetID = target_, .RD = "1.1.1.1:1", .ServiceKind = "etree"};
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string phrase;
  };
  // A valid instance, so the device and address cases fail on the member itself rather than on a
  // missing instance.
  std::string id = Upsert(target_, "1.1.1.1:2", "elan");
  const Case cases[] = {
      {"unknown service kind",
       [&]() -> Status {
         // The instance write returns an id or an error, while the table holds functions returning
         // Status, so the id is dropped and the error passed on.
         auto r = store_->UpsertEVPNInstance(bg_, i, {});
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       "upsert evpn instance: "},
      {"unknown encapsulation",
       [&]() -> Status {
         auto j = i;
         j.ServiceKind = "elan";
         j.Encap = "gre";
         auto r = store_->UpsertEVPNInstance(bg_, j, {});
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       "upsert evpn instance: "},
      {"unknown target",
       [&]() -> Status {
         auto j = i;
         j.ServiceKind = "elan";
         j.TargetID = "00000000-0000-0000-0000-000000000001";
         auto r = store_->UpsertEVPNInstance(bg_, j, {});
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       "upsert evpn instance: "},
      {"route target too long",
       [&]() -> Status {
         // This RD already has a valid instance, so the instance write passes and the 40-character
         // route target is what fails. That is why the phrase differs from the cases above.
         auto r = store_->UpsertEVPNInstance(bg_, store::EVPNInstance{.ASID = as_, .TargetID = target_, .RD = "1.1.1.1:2",
                                                                      .ServiceKind = "elan"},
                                             {std::string(40, '9')});
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       "insert evpn instance rt: "},
      {"unknown instance", [&] { return Mem("00000000-0000-0000-0000-000000000002", "192.0.2.9", {}, 1); },
       "upsert evpn member: "},
      {"unknown device", [&] { return Mem(id, "192.0.2.9", "00000000-0000-0000-0000-000000000003", 1); },
       "upsert evpn member: "},
      {"bad PE address", [&] { return store_->UpsertEVPNMemberCounts(bg_, id, "not-an-address", 0, 1, 1); },
       "upsert evpn member counts: "},
      {"segment of unknown AS",
       [&] {
         return store_->UpsertEVPNSegment(
             bg_, {.ASID = "00000000-0000-0000-0000-000000000004", .ESI = "00:11", .PEAddr = "192.0.2.9"});
       },
       "upsert evpn segment: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    // Must be fatal: reading error() from a status that holds success is undefined behaviour.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.phrase)) << st.error().message();
  }
  // The failed route target left the instance itself upserted.
  EXPECT_EQ(One("SELECT count(*)::text FROM evpn_instance_rt WHERE instance_id = $1::uuid", Args(id)), "0");
}

// Two kinds of write share one member row. Membership writes carry the device, label and services
// and bring the member up; count writes replace the MAC and IP counts. The checks follow one row
// through both, so each depends on the state left by the one before.
TEST_F(EVPNStoreTest, MembersCountsAndLiveness) {
  std::string inst = Upsert(target_, "192.0.2.1:100", "elan");
  std::string dev = NewDevice();
  const std::string pe = "192.0.2.1";
  ASSERT_TRUE(Mem(inst, pe, dev, 100));
  EXPECT_EQ(Member(inst, pe), dev + "|100|0|0|true|null");

  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, inst, pe, 0, 7, 3));
  EXPECT_EQ(Member(inst, pe), dev + "|100|7|3|true|null");  // VNI 0 keeps the old one
  // The member is taken down first so that the next count write has something to get wrong: it
  // must store 200 and 8 and still leave oper false.
  ASSERT_TRUE(store_->MarkEVPNMemberDown(bg_, inst, pe));
  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, inst, pe, 200, 8, 3));
  EXPECT_EQ(Member(inst, pe), dev + "|200|8|3|false|null");  // counts leave oper alone

  // A membership write: device kept when absent, VNI 0 kept, counts untouched, up again.
  ASSERT_TRUE(Mem(inst, pe, std::nullopt, 0));
  EXPECT_EQ(Member(inst, pe), dev + "|200|8|3|true|null");
  // SRv6 services zero the label; JSON null does not.
  const std::string srv6 = R"([{"sid":"fd00:a::1","behavior":19,"service_type":5,"raw_label":0,"status":"complete"}])";
  ASSERT_TRUE(Mem(inst, pe, std::nullopt, 300, srv6));
  // Only the device and '|0|' are compared, hence the three extra characters. The rest of the line
  // holds the service list as the database prints it, whose spacing and key order may differ from
  // the text written.
  EXPECT_EQ(Member(inst, pe).substr(0, dev.size() + 3), dev + "|0|");
  // The JSON null replaces the stored service list. The label stays 0 because VNI 0 keeps the old
  // value, which the write before had zeroed.
  ASSERT_TRUE(Mem(inst, pe, std::nullopt, 0, "null"));
  EXPECT_EQ(Member(inst, pe), dev + "|0|8|3|true|null");
  // An empty array is stored as such and, unlike a filled one, lets the label through: 400 is
  // kept.
  ASSERT_TRUE(Mem(inst, pe, std::nullopt, 400, "[]"));
  EXPECT_EQ(Member(inst, pe), dev + "|400|8|3|true|[]");

  // Counts create a missing member, operational.
  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, inst, "192.0.2.2", 5, 2, 1));
  EXPECT_EQ(Member(inst, "192.0.2.2"), "-|5|2|1|true|null");
  // Down on an unknown member is no error.
  EXPECT_TRUE(store_->MarkEVPNMemberDown(bg_, inst, "192.0.2.99"));
}

// The batched count write leaves exactly what the same writes one at a time leave: on
// one target one by one, on another in one statement, from the same starting rows.
TEST_F(EVPNStoreTest, BatchedCountsEqualOneAtATime) {
  // Both targets have the same AS and routing domain, so the rows written for them differ only in
  // target and generated values.
  const std::string one = target_, batched = NewTarget(as_, rdomain_);
  std::string other_as, other_net, other_rd;
  NewScope(other_as, other_net, other_rd, 65011);
  for (const auto& t : {one, batched}) {
    Upsert(t, "192.0.2.1:1", "vpws", "vxlan", "", {"65010:1"});  // becomes elan, keeps encap and RT
    std::string stale = Upsert(t, "192.0.2.2:2", "elan");
    ASSERT_TRUE(store_->MarkEVPNStaleByTarget(bg_, t, true));  // every row of the target: stale
    ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, stale, "192.0.2.2", 100, 9, 9));
  }
  auto writes = [&](const std::string& t) {
    // The first two entries share one RD, so the batch meets the same instance twice. PostgreSQL
    // refuses an INSERT with ON CONFLICT DO UPDATE that would change one row twice, which makes
    // this the case to keep when the batch statement is changed.
    return std::vector<store::EVPNMemberCountsWrite>{
        {as_, t, "192.0.2.1:1", "192.0.2.1", 10, 5, 2},
        {as_, t, "192.0.2.1:1", "192.0.2.11", 0, 1, 0},  // a second PE under one RD
        {as_, t, "192.0.2.2:2", "192.0.2.2", 0, 3, 1},   // VNI 0 keeps 100; counts replaced
        {as_, t, "65010:3", "192.0.2.3", 7, 0, 0},       // a new observation, zero counts
        {other_as, t, "65010:4", "2001:db8::4", 0, 2, 2},
    };
  };
  // The reference path spells out what one batch entry stands for: an instance write of kind elan
  // with no encap, name or route targets, then a count write on the id it returned. The elan kind
  // is what turns the seeded vpws row into elan.
  for (const auto& w : writes(one)) {
    store::EVPNInstance i{.ASID = w.ASID, .TargetID = w.TargetID, .RD = w.RD,
                          .ServiceKind = std::string(store::kEVPNServiceELAN)};
    auto id = store_->UpsertEVPNInstance(bg_, i, {});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, *id, w.PEAddr, w.VNIOrLabel, w.MACCount, w.IPCount));
  }
  ASSERT_TRUE(store_->UpsertEVPNMemberCountsBatch(bg_, writes(batched)));
  ASSERT_TRUE(store_->UpsertEVPNMemberCountsBatch(bg_, {}));  // nothing to write is no error
  auto snapshot = [&](const std::string& t) {
    // Generated ids, the target and times are left out, since they differ between the two targets.
    // The join lists members, so an instance without one would not show here.
    return One("SELECT string_agg(i.rd || '|' || i.as_id || '|' || i.service_kind || '|' || COALESCE(i.encap, '') || "
               "'|' || i.stale || '|' || COALESCE((SELECT string_agg(rt, ',') FROM evpn_instance_rt r WHERE "
               "r.instance_id = i.id), '') || '|' || host(m.pe_addr) || '|' || m.vni_or_label || '|' || m.mac_count || "
               "'|' || m.ip_count || '|' || m.oper, ' ; ' ORDER BY i.rd, m.pe_addr) "
               "FROM evpn_instance i JOIN evpn_member m ON m.instance_id = i.id WHERE i.target_id = $1::uuid",
               Args(t));
  };
  const std::string want = snapshot(one);
  EXPECT_EQ(snapshot(batched), want);
  EXPECT_EQ(std::count(want.begin(), want.end(), ';'), 4) << want;  // five members
  // Fixed expectations beside the comparison: two equal snapshots could both be wrong. In the
  // second text the empty places between the bars are the missing encap and route targets.
  EXPECT_TRUE(want.contains("192.0.2.1:1|" + as_ + "|elan|vxlan|false|65010:1|192.0.2.1|10|5|2|true")) << want;
  EXPECT_TRUE(want.contains("192.0.2.2:2|" + as_ + "|elan||false||192.0.2.2|100|3|1|true")) << want;

  // One bad entry fails the whole statement, in its phrase, and writes nothing.
  const std::string before = snapshot(batched);
  auto bad = writes(batched);
  // Raising the counts of the good entries makes a partial write visible: had they been stored,
  // the first MAC count would read 105 instead of 5 in the snapshot.
  for (auto& w : bad) w.MACCount += 100;
  bad.push_back({as_, batched, "65010:9", "not-an-address", 0, 1, 1});
  auto st = store_->UpsertEVPNMemberCountsBatch(bg_, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert evpn member counts batch: ")) << st.error().message();
  EXPECT_EQ(snapshot(batched), before);
  // Asked separately, because the snapshot joins members and would miss an instance written
  // without one.
  EXPECT_EQ(One("SELECT count(*)::text FROM evpn_instance WHERE target_id = $1::uuid AND rd = '65010:9'", Args(batched)),
            "0");
}

// The pair is live observations over all observations of one PE under one RD. An observation is
// live when its member is up and its instance is not stale, and either one alone takes it out of
// the first number.
TEST_F(EVPNStoreTest, ObservationCountsDecideWhetherAPEIsLost) {
  std::string t2 = NewTarget(as_, rdomain_);
  std::string a = Upsert(target_, "192.0.2.1:100", "elan");
  // The same RD seen from a second target is a second instance, which is what gives the PE two
  // observations.
  std::string b = Upsert(t2, "192.0.2.1:100", "elan");
  const std::string pe = "192.0.2.1";
  ASSERT_TRUE(Mem(a, pe, std::nullopt, 1));
  ASSERT_TRUE(Mem(b, pe, std::nullopt, 1));
  auto count = [&] {
    auto c = store_->CountEVPNMemberObservations(bg_, as_, "192.0.2.1:100", pe);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::to_string(c->first) + "/" + std::to_string(c->second) : "error";
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string want;
  };
  const Step steps[] = {
      {"both live", [] {}, "2/2"},
      {"one down", [&] { ASSERT_TRUE(store_->MarkEVPNMemberDown(bg_, a, pe)); }, "1/2"},
      {"the other's instance stale", [&] { ASSERT_TRUE(store_->MarkEVPNStaleByTarget(bg_, t2, true)); }, "0/2"},
      {"stale cleared", [&] { ASSERT_TRUE(store_->MarkEVPNStaleByTarget(bg_, t2, false)); }, "1/2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(count(), s.want);
  }
  // A PE that was not observed is a count of zero, not an error.
  auto none = store_->CountEVPNMemberObservations(bg_, as_, "192.0.2.1:100", "192.0.2.50");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second, 0);
}

TEST_F(EVPNStoreTest, SegmentsKeepTheirDeviceAndFoldAcrossASes) {
  std::string as2, net2, rd2;
  NewScope(as2, net2, rd2, 65020, network_);
  ASSERT_EQ(net2, network_);
  std::string dev = NewDevice();
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as_, .ESI = "00:aa", .PEAddr = "192.0.2.10", .PEDeviceID = dev}));
  // The second write for the same AS, ESI and PE names no device; the list below must still show
  // the one from the first write.
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as_, .ESI = "00:aa", .PEAddr = "192.0.2.10"}));
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as2, .ESI = "00:aa", .PEAddr = "192.0.2.2"}));
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as_, .ESI = "00:bb", .PEAddr = "192.0.2.3"}));
  auto segs = store_->ListEVPNSegments(bg_, network_);
  ASSERT_TRUE(segs) << segs.error().message();
  nlohmann::ordered_json j = *segs;
  EXPECT_EQ(j.dump(), R"([{"esi":"00:aa","pes":[{"pe_addr":"192.0.2.2"},{"pe_addr":"192.0.2.10","pe_device_id":")" +
                          dev + R"("}]},{"esi":"00:bb","pes":[{"pe_addr":"192.0.2.3"}]}])");
  // Read a page at a time after the last ESI given, the pages join into the same list,
  // each segment whole in one page.
  for (int limit : {1, 2, 5}) {
    SCOPED_TRACE(limit);
    nlohmann::ordered_json joined = nlohmann::ordered_json::array();
    std::optional<std::string> after;
    int pages = 0;
    while (true) {
      auto page = store_->ListEVPNSegmentsAfter(bg_, network_, after, limit);
      ASSERT_TRUE(page) << page.error().message();
      // The limit counts segments, not PEs: with limit 1 the first page holds 00:aa with both its
      // PEs.
      ASSERT_LE(page->size(), static_cast<size_t>(limit));
      ++pages;
      for (const auto& seg : *page) joined.push_back(seg);
      if (page->size() < static_cast<size_t>(limit)) break;
      after = page->back().ESI;
    }
    EXPECT_EQ(joined.dump(), j.dump());
    // Only a page shorter than the limit ends the loop, so a full last page costs one more, empty
    // read. Two segments take 3 pages at limit 1, 2 at limit 2 and 1 at limit 5.
    EXPECT_EQ(pages, limit == 1 ? 3 : limit == 2 ? 2 : 1);
  }
  auto empty = store_->ListEVPNSegments(bg_, NewNetwork());
  ASSERT_TRUE(empty);
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(), "[]");
  auto no_page = store_->ListEVPNSegmentsAfter(bg_, NewNetwork(), std::nullopt, 10);
  ASSERT_TRUE(no_page);
  EXPECT_TRUE(no_page->empty());
}

TEST_F(EVPNStoreTest, ServicesGroupObservationsByRouteTargets) {
  std::string t2 = NewTarget(as_, rdomain_);
  // R1 {A}, R2 {B}, R3 {A, B}: one service; R4 without route targets stands alone.
  std::string r1 = Upsert(target_, "192.0.2.1:1", "vpws", "", "192.0.2.1:1", {"65010:100"});
  std::string r2 = Upsert(target_, "192.0.2.2:1", "elan", "vxlan", "", {"65010:200"});
  // R3 is the bridge: R1 and R2 have no route target in common and belong together only through
  // it.
  std::string r3 = Upsert(t2, "192.0.2.3:1", "vpws", "mpls", "tenant-a", {"65010:100", "65010:200"});
  std::string r4 = Upsert(t2, "192.0.2.9:1", "vpws", "", "", {});
  const std::string srv6 = R"([{"sid":"fd00:a::1","behavior":19,"service_type":5,"raw_label":0,"status":"complete"}])";
  ASSERT_TRUE(Mem(r1, "192.0.2.1", std::nullopt, 10, srv6));
  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, r1, "192.0.2.1", 0, 10, 2));
  ASSERT_TRUE(Mem(r3, "192.0.2.1", std::nullopt, 0, srv6));
  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, r3, "192.0.2.1", 0, 50, 5));
  ASSERT_TRUE(Mem(r2, "192.0.2.10", std::nullopt, 5010));
  ASSERT_TRUE(store_->UpsertEVPNMemberCounts(bg_, r2, "192.0.2.10", 0, 3, 0));
  ASSERT_TRUE(store_->MarkEVPNMemberDown(bg_, r2, "192.0.2.10"));
  ASSERT_TRUE(Mem(r4, "192.0.2.9", std::nullopt, 7));

  auto list = store_->ListEVPNInstances(bg_, network_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The service is picked by name, so the test does not depend on the order of the list. If
  // neither entry has the name, the first is taken and the name check below fails.
  const auto& svc = (*list)[1].Name == "tenant-a" ? (*list)[1] : (*list)[0];
  const auto& alone = (*list)[1].Name == "tenant-a" ? (*list)[0] : (*list)[1];
  // R1's name only repeats its RD and R2 has none, so the name given to R3 stands for the service.
  EXPECT_EQ(svc.Name, "tenant-a");
  EXPECT_EQ(svc.ServiceKind, "elan");
  EXPECT_EQ(svc.Encap, "vxlan");  // first non-empty in load order (by RD)
  EXPECT_EQ(svc.Observations, 3);
  EXPECT_EQ(svc.RDs, (std::vector<std::string>{"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1"}));
  EXPECT_EQ(svc.RTs, (std::vector<std::string>{"65010:100", "65010:200"}));
  EXPECT_EQ(svc.InstanceIDs, (std::vector<std::string>{r1, r2, r3}));
  ASSERT_EQ(svc.Members.size(), 2u);
  EXPECT_EQ(svc.Members[0].PEAddr, "192.0.2.1");
  // Observations of one PE are views of the same addresses, so the larger count is taken: 10 and
  // 50 give 50, not 60. Across PEs the counts add up, hence 50 + 3 = 53 below.
  EXPECT_EQ(svc.Members[0].MACCount, 50);
  EXPECT_EQ(svc.Members[0].VNIOrLabel, 10);  // the non-zero one of the two observations
  EXPECT_EQ(svc.Members[0].SRv6Services.size(), 1u);  // the same service from two observations
  EXPECT_EQ(svc.Members[1].PEAddr, "192.0.2.10");
  EXPECT_FALSE(svc.Members[1].Oper);
  EXPECT_EQ(svc.MACCount, 53);
  // With no name of its own the service is called by its RD.
  EXPECT_EQ(alone.Name, "192.0.2.9:1");
  EXPECT_EQ(alone.ServiceKind, "vpws");
  EXPECT_EQ(alone.Observations, 1);

  // Any observation of a service gives the same detail; the list view has no owners.
  EXPECT_FALSE(nlohmann::ordered_json(svc).dump().contains("ownership"));
  for (const auto& id : {r1, r2, r3}) {
    auto d = store_->GetEVPNInstance(bg_, id);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Service.InstanceIDs, svc.InstanceIDs);
    ASSERT_EQ(d->Service.Members[0].SRv6Services.size(), 1u);
    EXPECT_EQ(d->Service.Members[0].SRv6Services[0].Ownership, "unknown");
  }
  // An ID naming no instance, whatever its form, is the not-found error (never a
  // database error); the upper-case form of a known ID finds its service.
  for (const std::string& bad : {std::string("00000000-0000-0000-0000-000000000009"), std::string("not-a-uuid"),
                                 std::string(""), r1 + "x", std::string("1; DROP TABLE evpn_instance")}) {
    SCOPED_TRACE(bad);
    // PostgreSQL raises an error when text such as 'not-a-uuid' is cast to uuid, so these ids must
    // not reach such a cast unchecked if the answer is to be plain not-found.
    auto missing = store_->GetEVPNInstance(bg_, bad);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNoRows(missing.error())) << missing.error().message();
  }
  std::string upper = r2;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto by_upper = store_->GetEVPNInstance(bg_, upper);
  ASSERT_TRUE(by_upper) << by_upper.error().message();
  EXPECT_EQ(by_upper->Service.InstanceIDs, svc.InstanceIDs);

  auto none = store_->ListEVPNInstances(bg_, NewNetwork());
  ASSERT_TRUE(none);
  EXPECT_EQ(nlohmann::ordered_json(*none).dump(), "[]");

  // A stored service list that is not an array fails the member scan.
  auto tag = store_->Exec(bg_, "UPDATE evpn_member SET srv6_services = '{\"sid\":1}' WHERE instance_id = $1::uuid",
                          Args(r4));
  ASSERT_TRUE(tag);
  // One unreadable member fails the whole list; it is neither skipped nor shown as a member
  // without services.
  auto bad = store_->ListEVPNInstances(bg_, network_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("scan evpn member: ")) << bad.error().message();
}

TEST_F(EVPNStoreTest, DetailCarriesItsSegmentsAndRecentSymptoms) {
  // The event table is shared by everything using the database: keys of this run only.
  const std::string n = std::to_string(getpid() % 60000 + 1);
  // The process id gives a number from 1 to 60000, for example 61234 gives 1235, which fits the
  // two bytes that follow an IPv4 address in an RD. rtAB is the whole route target set as one
  // comma-joined key, the form the events carry in evi_rt.
  const std::string rd = "192.0.2.1:" + n, rtA = "65010:" + n, rtB = "65011:" + n, rtAB = rtA + "," + rtB;
  std::string area = NewAreaIn(NewInstance("ospfv2"), "0.0.0.0");
  std::string r1 = Upsert(target_, rd, "elan", "", "", {rtA, rtB});
  ASSERT_TRUE(Mem(r1, "192.0.2.1", std::nullopt, 1));
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as_, .ESI = "00:01", .PEAddr = "192.0.2.1"}));
  ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as_, .ESI = "00:02", .PEAddr = "192.0.2.77"}));

  auto event = [&](const std::string& type, std::chrono::hours ago, nlohmann::json detail) {
    store::TopologyEvent e;
    e.EventTime = Now() - ago;
    e.AreaID = area;
    e.EventType = type;
    e.EntityType = "evpn_instance";
    e.Detail = std::move(detail);
    return e;
  };
  // The first event matches by its route target set although its RD is foreign, the second by RD.
  // The third names only one of the two route targets, which is not a match. The fourth is older
  // than the window, and the last is of another type.
  std::vector<store::TopologyEvent> events = {
      event("evpn_mac_move", std::chrono::hours(1), {{"evi_rt", rtAB}, {"rd", "9.9.9.9:9"}, {"mac", "m1"}}),
      event("evpn_pe_lost", std::chrono::hours(2), {{"rd", rd}, {"pe_addr", "192.0.2.1"}}),
      event("evpn_mac_move", std::chrono::hours(3), {{"evi_rt", rtA}, {"rd", "9.9.9.9:9"}, {"mac", "other"}}),
      event("evpn_mac_move", std::chrono::hours(24 * 31), {{"evi_rt", rtAB}, {"mac", "old"}}),
      event("bgp_moas_observed", std::chrono::hours(1), {{"rd", rd}}),
  };
  // Together with the two matches above this makes 27, more than the 20 the detail returns. Being
  // the oldest of the matches, these are the ones cut, so the first two places stay fixed.
  for (int i = 0; i < 25; ++i)
    events.push_back(event("evpn_pe_lost", std::chrono::hours(4), {{"rd", rd}, {"n", i}}));
  ASSERT_TRUE(store_->InsertTopologyEvents(bg_, events));

  auto d = store_->GetEVPNInstance(bg_, r1);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Segments.size(), 1u);
  EXPECT_EQ(d->Segments[0].ESI, "00:01");
  ASSERT_EQ(d->RecentEvents.size(), 20u);
  EXPECT_EQ(d->RecentEvents[0].Detail->value("mac", ""), "m1");
  EXPECT_EQ(d->RecentEvents[1].EventType, "evpn_pe_lost");
  for (const auto& e : d->RecentEvents) EXPECT_NE(e.Detail->value("mac", ""), "other");

  auto all = store_->ListEVPNSymptomEvents(bg_, rtAB, {rd}, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 27u);  // neither the 31-day-old move nor the other type
  // The set is matched as a whole, so rtA alone finds only the event that carries just rtA. The
  // empty RD list adds nothing, and a limit of 0 does not mean no rows.
  auto by_rt = store_->ListEVPNSymptomEvents(bg_, rtA, {}, 0);
  ASSERT_TRUE(by_rt);
  ASSERT_EQ(by_rt->size(), 1u);
  EXPECT_EQ((*by_rt)[0].Detail->value("mac", ""), "other");
}

// The detail of one observation reads only its own service and the segments it
// shares a PE with: it must be what the whole network's services and segments say.
TEST_F(EVPNStoreTest, DetailOfOneObservationEqualsItsServiceInTheWholeNetwork) {
  std::string as2, net2, rd2, as3, net3, rd3;
  NewScope(as2, net2, rd2, 65030, network_);  // a second AS of the same network
  NewScope(as3, net3, rd3, 65040);            // another network
  ASSERT_EQ(net2, network_);
  ASSERT_NE(net3, network_);
  std::string t2 = NewTarget(as2, rd2), t3 = NewTarget(as3, rd3);
  // A chain A-B, B-C, C-D across both ASes; E alone; F shares A's target but lives in
  // the other network, so it joins nothing here; G and H share one target.
  std::vector<std::string> ids = {
      Upsert(target_, "10.0.0.1:1", "vpws", "", "", {"1:1", "1:2"}),
      Upsert(t2, "10.0.0.2:1", "elan", "vxlan", "b", {"1:2", "1:3"}, as2),
      Upsert(target_, "10.0.0.3:1", "vpws", "", "", {"1:3", "1:4"}),
      Upsert(t2, "10.0.0.4:1", "vpws", "mpls", "d", {"1:4"}, as2),
      Upsert(target_, "10.0.0.5:1", "vpws", "", "", {"1:9"}),
      Upsert(target_, "10.0.0.7:1", "elan", "", "g", {"7:7"}),
      Upsert(t2, "10.0.0.8:1", "vpws", "", "", {"7:7"}, as2),
      Upsert(target_, "10.0.0.9:1", "vpws", "", "", {}),
  };
  std::string f = Upsert(t3, "10.0.0.6:1", "vpws", "", "", {"1:1"}, as3);
  const char* pes[] = {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.1", "10.1.0.5", "10.1.0.7", "10.1.0.8", "10.1.0.9"};
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(Mem(ids[i], pes[i], std::nullopt, static_cast<int64_t>(i + 1)));
  ASSERT_TRUE(Mem(f, "10.1.0.5", std::nullopt, 99));
  // 00:01 and 00:03 each have one PE of a service here and one that is in none, and span both
  // ASes. 00:04 touches no service, and 00:05 uses a PE address of the last observation but lies
  // in the other network.
  for (auto [as, esi, pe] : {std::tuple{as_, "00:01", "10.1.0.1"}, std::tuple{as2, "00:01", "10.1.0.42"},
                             std::tuple{as_, "00:02", "10.1.0.5"}, std::tuple{as2, "00:03", "10.1.0.8"},
                             std::tuple{as_, "00:03", "10.1.0.99"}, std::tuple{as_, "00:04", "10.1.0.77"},
                             std::tuple{as3, "00:05", "10.1.0.9"}})
    ASSERT_TRUE(store_->UpsertEVPNSegment(bg_, {.ASID = as, .ESI = esi, .PEAddr = pe}));

  auto services = store_->ListEVPNInstances(bg_, network_);
  auto segments = store_->ListEVPNSegments(bg_, network_);
  ASSERT_TRUE(services) << services.error().message();
  ASSERT_TRUE(segments) << segments.error().message();
  // The chain of four, E alone, G with H, and the last observation, which has no route targets.
  ASSERT_EQ(services->size(), 4u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const store::EVPNInstanceRollup* want = nullptr;
    for (const auto& svc : *services)
      if (std::find(svc.InstanceIDs.begin(), svc.InstanceIDs.end(), id) != svc.InstanceIDs.end()) want = &svc;
    ASSERT_NE(want, nullptr);
    nlohmann::ordered_json want_segments = nlohmann::ordered_json::array();
    for (const auto& seg : *segments) {
      bool shared = false;
      for (const auto& pe : seg.PEs)
        for (const auto& m : want->Members) shared = shared || pe.PEAddr == m.PEAddr;
      // One shared PE brings in the whole segment, including PEs that are not members of the
      // service.
      if (shared) want_segments.push_back(seg);
    }
    auto d = store_->GetEVPNInstance(bg_, id);
    ASSERT_TRUE(d) << d.error().message();
    // Comparing the JSON covers every field that is written out. The members here have no SRv6
    // services, whose ownership only the detail shows, so the two texts can be equal.
    EXPECT_EQ(nlohmann::ordered_json(d->Service).dump(), nlohmann::ordered_json(*want).dump());
    EXPECT_EQ(nlohmann::ordered_json(d->Segments).dump(), want_segments.dump());
  }
  // The chain is one service of four; the observation of the other network is its own.
  auto chain = store_->GetEVPNInstance(bg_, ids[3]);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Service.InstanceIDs, (std::vector<std::string>{ids[0], ids[1], ids[2], ids[3]}));
  ASSERT_EQ(chain->Segments.size(), 1u);
  EXPECT_EQ(chain->Segments[0].PEs.size(), 2u);  // 00:01 with its PE from the other AS
  auto other = store_->GetEVPNInstance(bg_, f);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Service.InstanceIDs, std::vector<std::string>{f});
  EXPECT_TRUE(other->Segments.empty());  // 00:02 shares its PE, but in the other network
}

}  // namespace
}  // namespace lantix::store::postgres
