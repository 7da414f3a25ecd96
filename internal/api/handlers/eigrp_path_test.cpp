// GET /eigrp/path over routes seeded in a real PostgreSQL: three routers forward
// 10.9.0.0/24 hop by hop (a -> b -> c, where it is connected), live from the current
// route rows and at a past instant from the route snapshot history. The answers are
// compared with golden files (testdata/eigrp/*.json) after the database's random IDs
// are replaced by the routers' names and times by "<time>".
//
// Regenerating the goldens (after a deliberate change of the answer's form):
//   LANTIX_UPDATE_GOLDEN=1 build/internal/api/handlers/lantix_api_handlers_test
//   --gtest_filter='EigrpPathEndpoint.*'
// and review the diff before committing it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/paths_handler.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::api::handlers {
namespace {

using njson = nlohmann::ordered_json;
using std::chrono::minutes;

class EigrpPathEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(admin), logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    h_ = std::make_unique<Groups>(*store_, auth::Config{}, logging::Logger(quiet));
    std::mt19937 gen(std::random_device{}());
    const uint32_t base = (100u << 24 | 96u << 16) + (gen() % 4096) * 4;
    for (const char* name : {"a", "b", "c"}) {
      const uint32_t v = base + static_cast<uint32_t>(names_.size());
      const std::string rid = fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
      auto rows = store_->QueryRow(ctx_, "INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text",
                                   store::postgres::Args(rid));
      ASSERT_TRUE(rows) << rows.error().message();
      std::string id;
      ASSERT_TRUE(rows->Scan(id));
      ids_[name] = id;
      names_[id] = name;
    }
  }
  void TearDown() override {
    if (!store_) return;
    std::vector<std::string> ids;
    for (const auto& [n, id] : ids_) ids.push_back(id);
    (void)store_->Exec(ctx_, "DELETE FROM device WHERE id = ANY($1::uuid[])", store::postgres::Args(ids));
    h_.reset();
    store_->Close();
  }

  // The route of `device` towards 10.9.0.0/24: on to `next`, or connected.
  store::EigrpRoute Route(const std::string& device, const std::string& next, int64_t fd) {
    store::EigrpRoute r;
    r.DeviceID = ids_[device];
    r.AddressFamily = "ipv4";
    r.ASNumber = 100;
    r.VRFName = "default";
    r.DestPrefix = "10.9.0.0/24";
    r.FDistance = fd;
    r.ReportedDistance = fd / 2;
    r.Successors = 1;
    r.Source = "snmp";
    if (next.empty()) {
      r.RouteOrigin = "Connected";
      r.RIBEvidence = "not_applicable";
    } else {
      r.NextHop = fmt::format("10.0.{}.1", next == "b" ? 1 : 2);
      r.NextHopInterface = "Gi0/" + next;
      r.NextHopDeviceID = ids_[next];
      r.RouteOrigin = "Internal";
      r.RIBEvidence = "complete";
      // b's routing table lists the followed next hop; a's lists another one.
      r.AltNextHops = std::vector<store::EigrpAltNextHop>{
          {device == "b" ? r.NextHop : "10.0.9.9", ids_[next]}};
    }
    return r;
  }

  Response Get(const std::string& query) {
    Request req;
    req.method = "GET";
    req.query = query;
    Response res;
    h_->Of<PathsHandler>().GetEigrpObservedPath(req, res);
    if (res.status == 0) res.status = 200;
    return res;
  }

  // The answer with IDs named and times blanked.
  njson Normalised(const std::string& body) {
    njson j = njson::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << body;
    static const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::function<void(njson&, const std::string&)> walk = [&](njson& v, const std::string& key) {
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), it.key());
      } else if (v.is_array()) {
        for (auto& x : v) walk(x, key);
      } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (key.ends_with("_seen") || key.ends_with("_at") || key.ends_with("_from") || key.ends_with("_through") ||
            key.ends_with("_until")) {
          v = "<time>";
          return;
        }
        if (std::regex_match(s, kUUID)) {
          auto found = names_.find(s);
          v = found == names_.end() ? "<id>" : "router-" + found->second;
        }
      }
    };
    walk(j, "");
    return j;
  }

  void Golden(const std::string& name, const njson& got) {
    const std::string path = testutil::SourceDir() + "/testdata/eigrp/" + name + ".json";
    if (testutil::UpdateGolden()) {
      std::ofstream out(path);
      out << got.dump(2) << "\n";
      ASSERT_TRUE(out.good()) << "cannot write " << path;
      return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    njson want = njson::parse(in, nullptr, false);
    EXPECT_EQ(got, want) << "got:\n" << got.dump(2);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Groups> h_;
  std::map<std::string, std::string> ids_, names_;
};

TEST_F(EigrpPathEndpoint, LiveAndPastWalksMatchTheirGoldens) {
  // Live rows: a -> b -> c.
  for (const auto& r : {Route("a", "b", 3072), Route("b", "c", 2816), Route("c", "", 2560)})
    ASSERT_TRUE(store_->UpsertEigrpRouteFromSNMP(ctx_, r));
  // History an hour ago: b still sent the prefix back to a (a loop), and c had no
  // snapshot at all.
  const Time past = std::chrono::floor<std::chrono::microseconds>(Now() - std::chrono::hours(1));
  auto scope = store_->QueryRow(ctx_, "SELECT gen_random_uuid()::text");
  ASSERT_TRUE(scope) << scope.error().message();
  std::string scope_id;
  ASSERT_TRUE(scope->Scan(scope_id));
  for (const auto& r : {Route("a", "b", 3072), Route("b", "a", 2816)}) {
    auto snap = store::NewEigrpRouteSnapshot(r.DeviceID, past - minutes(5), past - minutes(1), {scope_id}, {r});
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_TRUE(store_->RecordEigrpRouteSnapshot(ctx_, &*snap, minutes(30)));
  }

  auto live = Get("source_device_id=" + ids_["a"] + "&dest_ip=10.9.0.7");
  ASSERT_EQ(live.status, 200) << live.body;
  njson l = Normalised(live.body);
  EXPECT_EQ(l["complete"], true);
  EXPECT_EQ(l["terminated"], "delivered");
  EXPECT_FALSE(l.contains("eigrp_history")) << "a live answer carries no history";
  Golden("observed-path-live", l);

  auto old = Get("source_device_id=" + ids_["a"] + "&dest_ip=10.9.0.7&at=" + FormatRFC3339(past));
  ASSERT_EQ(old.status, 200) << old.body;
  njson o = Normalised(old.body);
  EXPECT_EQ(o["complete"], false);
  EXPECT_EQ(o["terminated"], "loop");
  EXPECT_TRUE(o.contains("eigrp_history"));
  Golden("observed-path-past", o);

  // An address no route contains, a destination that is no address, and the checks.
  auto none = Get("source_device_id=" + ids_["a"] + "&dest_ip=192.0.2.1");
  EXPECT_EQ(Normalised(none.body)["terminated"], "no_route");
  auto bad = Get("source_device_id=" + ids_["a"] + "&dest_ip=not-an-address");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(Normalised(bad.body)["terminated"], "invalid_destination");
  for (const std::string& q : std::vector<std::string>{"dest_ip=10.9.0.7", "source_device_id=" + ids_["a"],
                                                       "source_device_id=&dest_ip=1.2.3.4"}) {
    auto r = Get(q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_NE(r.body.find("source_device_id and dest_ip are required"), std::string::npos) << r.body;
  }
  auto bad_time = Get("source_device_id=" + ids_["a"] + "&dest_ip=10.9.0.7&at=soon");
  EXPECT_EQ(bad_time.status, 400);
}

}  // namespace
}  // namespace lantix::api::handlers
