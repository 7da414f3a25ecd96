// The traffic views on a migrated PostgreSQL database: the latest sample of an
// interface ([] only when there is none; a failing read answers 500), a link's two
// ends with the mirror of a lone fresh end, the history windows and the scope rules
// of the bulk utilisation.
#include <gtest/gtest.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/groups.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::postgres::Args;

// Runs the handlers against a real store, calling them directly instead of through a server. The
// store is shared within the process, while the handlers, clock and name suffix are fresh for each
// test. A test inserts its own rows, moves now_ to age its samples, and removes the rows at its
// end.
class TrafficViewsHTTP : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), *url_, logging::Logger(quiet));
    // A fatal assertion leaves only this function, so SetUp wraps the call to stop the test as
    // well. The store pointer then stays null and the next test tries to open it again.
    ASSERT_TRUE(st) << st.error().message();
    // Ownership is given up here on purpose: the raw pointer outlives each fixture object, and
    // nothing in this class deletes it.
    store_ = st->release();
  }
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "traffic-views-secret-of-32-bytes";
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    // PostgreSQL keeps timestamps to the microsecond. Whole seconds come back from it unchanged,
    // so a sample written as exactly 300 s old is read as exactly that.
    now_ = std::chrono::floor<std::chrono::seconds>(Now());
    Options opts;
    // The lambda reads now_ at each call, so a test can move time forward without building the
    // handlers again.
    opts.clock = [this] { return now_; };
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet), opts);
    static int n = 0;
    // The process ID and the counter keep names apart between processes and between tests of one
    // process, as in "traffic-4711-1".
    suffix_ = "traffic-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  std::string One(const std::string& sql, const Args& args) {
    auto r = store_->QueryRow(bg_, sql, args);
    // A failed statement is recorded but does not stop the test: the caller goes on with an empty
    // string, so later failures may only be consequences of this one.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    std::string v;
    if (r) {
      EXPECT_TRUE(r->Scan(v));
    }
    return v;
  }
  // No routing takes place, so the path parameters must be passed by hand under the names the
  // handler reads. The context can be replaced to make the store's reads fail.
  Response Call(void (BGPViewsHandler::*fn)(Request&, Response&), const std::string& query,
                std::vector<std::pair<std::string, std::string>> params = {}, Context ctx = Context::Background()) {
    Request req;
    req.method = "GET";
    req.query = query;
    req.params = std::move(params);
    req.ctx = ctx;
    Response res;
    (h_->Of<BGPViewsHandler>().*fn)(req, res);
    return res;
  }
  // Exceptions are off, so a body that is not JSON gives a discarded value, and the comparison
  // after it fails instead of the parser throwing.
  static json Body(const Response& r) { return json::parse(r.body, nullptr, false); }

  static inline std::string* url_ = nullptr;
  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
  Context bg_ = Context::Background();
  std::string suffix_;
  Time now_{};
};

TEST_F(TrafficViewsHTTP, InterfaceAndLinkTraffic) {
  // The rows are inserted from the network down to the link because each refers to the one before
  // it by ID.
  const std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(suffix_));
  const std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                             Args(net));
  const std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'd') RETURNING id::text", Args(as));
  const std::string pi = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                             "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
                             Args(rd));
  const std::string area = One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') "
                               "RETURNING id::text",
                               Args(pi));
  const int k = ::getpid() % 200;
  const std::string ra = fmt::format("198.19.{}.1", k), rb = fmt::format("198.19.{}.2", k);
  const std::string a = One("INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text", Args(ra));
  const std::string b = One("INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text", Args(rb));
  const std::string ia = One("INSERT INTO interface (device_id, area_id, if_index, if_name) "
                             "VALUES ($1::uuid, $2::uuid, 1, 'eth1') RETURNING id::text",
                             Args(a, area));
  // The peer address is the first device's router ID. That is what lets the endpoint lookup find
  // this interface.
  const std::string ib = One("INSERT INTO interface (device_id, area_id, if_index, peer_id) "
                             "VALUES ($1::uuid, $2::uuid, 1, $3::inet) RETURNING id::text",
                             Args(b, area, ra));
  // No destination interface is given, so the target's sample can only be found through the far
  // router and the area.
  const std::string link = One("INSERT INTO link (source_device_id, destination_device_id, source_interface_id, "
                               "link_type, area_id) VALUES ($1::uuid, $2::uuid, $3::uuid, 'point-to-point', "
                               "$4::uuid) RETURNING id::text",
                               Args(a, b, ia, area));

  // No sample yet: [] and two null ends.
  Response none = Call(&BGPViewsHandler::GetInterfaceTraffic, "", {{"interfaceID", ia}});
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(Body(none), json::array());
  Response lt = Call(&BGPViewsHandler::GetLinkTraffic, "", {{"linkID", link}});
  EXPECT_EQ(lt.Status(), 200);
  EXPECT_TRUE(Body(lt)["source_stats"].is_null());

  store::InterfaceStats s;
  s.InterfaceID = ia;
  s.DeviceID = a;
  s.IfIndex = 1;
  // Exactly on the age limit, so the sample still counts as usable until the clock moves.
  s.CollectedAt = now_ - 300s;
  // The two rates differ so that a swap of in and out shows in the answer.
  s.InRateBps = 1000;
  s.OutRateBps = 5;
  s.UtilizationPct = 0.1;
  s.SpeedMbps = 1000;
  ASSERT_TRUE(store_->UpsertLatestStats(bg_, s));
  Response one = Call(&BGPViewsHandler::GetInterfaceTraffic, "", {{"interfaceID", ia}});
  ASSERT_EQ(Body(one).size(), 1u) << one.body;
  EXPECT_EQ(Body(one)[0]["if_name"], "eth1");

  // The target end has no sample: it is the mirror of the fresh source.
  lt = Call(&BGPViewsHandler::GetLinkTraffic, "", {{"linkID", link}});
  ASSERT_EQ(lt.Status(), 200) << lt.body;
  auto body = Body(lt);
  EXPECT_EQ(body["source_stats"]["interface_id"], ia);
  // The source's 5 out has become the target's 5 in.
  EXPECT_EQ(body["target_stats"]["in_rate_bps"], 5.0);
  EXPECT_EQ(body["target_stats"]["out_rate_bps"], 1000.0);
  // A mirrored end has no interface of its own to name, which tells it apart from a real sample.
  EXPECT_EQ(body["target_stats"]["interface_id"], "");
  // 301 seconds old: not usable, nothing mirrored; the far end found by its peer.
  now_ += 1s;
  // The copy keeps the first sample's collection time, so after the one-second step it is 301 s
  // old too.
  store::InterfaceStats t = s;
  t.InterfaceID = ib;
  t.DeviceID = b;
  // Zero rates make this end unusable by the second rule as well as by its age.
  t.InRateBps = 0;
  t.OutRateBps = 0;
  ASSERT_TRUE(store_->UpsertLatestStats(bg_, t));
  body = Body(Call(&BGPViewsHandler::GetLinkTraffic, "", {{"linkID", link}}));
  // With neither end usable, both keep their own samples: the target now names its real interface,
  // and the source still shows 1000 in.
  EXPECT_EQ(body["target_stats"]["interface_id"], ib);
  EXPECT_EQ(body["source_stats"]["in_rate_bps"], 1000.0);

  // A failing read is no "no sample".
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before any call, so the first store read of each handler meets an ended context.
  cancel();
  const std::vector<std::tuple<void (BGPViewsHandler::*)(Request&, Response&), std::string,
                               std::vector<std::pair<std::string, std::string>>>>
      failing = {
          {&BGPViewsHandler::GetInterfaceTraffic, "", {{"interfaceID", ia}}},
          {&BGPViewsHandler::GetLinkTraffic, "", {{"linkID", link}}},
          {&BGPViewsHandler::GetDeviceTraffic, "", {{"deviceID", a}}},
          {&BGPViewsHandler::GetInterfaceUtilizationHistory, "", {{"interfaceID", ia}}},
          {&BGPViewsHandler::GetTrafficHistory, "", {{"id", ia}}},
          {&BGPViewsHandler::GetBulkLinkUtilization, "network_id=" + net, {}},
      };
  for (const auto& [fn, q, params] : failing) {
    // The IDs are the valid ones used above, so only the context can account for the failure.
    Response r = Call(fn, q, params, cancelled);
    // Its context ended: the answer of a request out of time.
    EXPECT_EQ(r.Status(), 503) << r.body;
  }

  // Windows, periods and scopes.
  ASSERT_TRUE(store_->UpsertUtilizationBucket(bg_, ia, a, 40, {}));
  // An unknown period must be read as daily and be named so in the reply. The bucket just written
  // falls inside that window.
  Response h = Call(&BGPViewsHandler::GetTrafficHistory, "period=fortnightly", {{"id", ia}});
  EXPECT_EQ(Body(h)["period"], "daily");
  EXPECT_EQ(Body(h)["data"].size(), 1u) << h.body;
  EXPECT_EQ(Call(&BGPViewsHandler::GetTrafficHistory, "", {{"id", ""}}).Status(), 400);
  // The unreadable start falls back to 24 hours ago, and the same bucket is found.
  Response u = Call(&BGPViewsHandler::GetInterfaceUtilizationHistory, "from=yesterday", {{"interfaceID", ia}});
  EXPECT_EQ(Body(u).size(), 1u) << u.body;
  // Both scopes contain the link, but area_id comes first and decides.
  Response bl = Call(&BGPViewsHandler::GetBulkLinkUtilization, "area_id=" + area + "&network_id=" + net);
  ASSERT_EQ(Body(bl).size(), 1u) << bl.body;
  EXPECT_EQ(Body(bl)[0]["link_id"], link);
  // With no scope at all the request is refused instead of reading every link.
  EXPECT_EQ(Call(&BGPViewsHandler::GetBulkLinkUtilization, "").Status(), 400);
  // The first device has a single interface with a sample, so the second device's sample must not
  // appear here.
  EXPECT_EQ(Body(Call(&BGPViewsHandler::GetDeviceTraffic, "", {{"deviceID", a}})).size(), 1u);

  (void)store_->Exec(bg_, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(std::vector<std::string>{a, b}));
  (void)store_->Exec(bg_, "DELETE FROM network WHERE id = $1::uuid", Args(net));
}

}  // namespace
}  // namespace lantix::api::handlers
