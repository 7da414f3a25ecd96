// A migrated PostgreSQL database with the handler groups on it, and the rows the
// topology-reading groups' tests build their areas from: a hierarchy chain per area,
// devices with area memberships, links, interfaces and placed snapshots.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/groups.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers::handlertest {

// Fixture that calls handlers directly against a real database. The store is shared by the tests
// of the process and no rows are cleared between them; the handlers, the clock and suffix_ are
// made anew in SetUp, and the suffix keeps one test's network and domain names apart from
// another's.
class AreaHTTPTest : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), *url_, logging::Logger(quiet));
    // ASSERT_TRUE leaves just OpenStore, so SetUp wraps the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well. store_ is set last: after a failed open it is still null and the next SetUp
    // tries again.
    ASSERT_TRUE(st) << st.error().message();
    store_ = st->release();
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "area-http-test-secret-of-32-byte!";
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    // Cut to whole seconds, 12:00:00.734 to 12:00:00, so that no fraction is lost when a time goes
    // through PostgreSQL, which holds microseconds.
    now_ = std::chrono::floor<std::chrono::seconds>(Now());
    Options opts;
    // Reads now_ at each call, so a test can move the clock by assigning now_ after SetUp.
    opts.clock = [this] { return now_; };
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet), opts);
    static int n = 0;
    // Process 4711 gives its third test "4711-3": the process ID separates test processes, the
    // counter the tests within one.
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // The suffix goes into the network and domain names but not into the area label. Two calls in
  // one test that differ only in label therefore describe two areas under the same domain name.
  store::ResolvedHierarchy Chain(const std::string& label, const std::string& protocol = "ospfv2",
                                 const std::string& domain = "rd") {
    store::HierarchySpec chain;
    chain.NetworkName = "net-" + suffix_;
    chain.ASN = 65010;
    chain.DomainName = domain + "-" + suffix_;
    chain.DomainType = "global";
    chain.Protocol = protocol;
    chain.ProcessID = "1";
    chain.AddressFamily = "ipv4";
    chain.AreaID = label;
    chain.AreaType = "normal";
    auto r = store_->EnsureHierarchy(bg_, chain);
    EXPECT_TRUE(r) << r.error().message();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
    // EXPECT and the test goes on with an empty hierarchy instead of reading a result that is not
    // there.
    return r ? *r : store::ResolvedHierarchy{};
  }

  store::Device Device(const std::string& rid, const std::string& hostname = "") {
    store::Device d;
    d.RouterID = rid;
    d.Hostname = hostname;
    auto st = store_->UpsertDevice(bg_, d, "ospfv2");
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  void Member(const store::Device& d, const std::string& area, const std::string& label) {
    store::DeviceAreaMembership m;
    m.DeviceID = d.ID;
    m.AreaID = area;
    m.AreaLabel = label;
    m.Role = "internal";
    m.Protocol = "ospfv2";
    auto st = store_->UpsertDeviceAreaMembership(bg_, m);
    EXPECT_TRUE(st) << st.error().message();
  }

  // A null b leaves the destination unset. The segment also picks the link type: "" makes a
  // point-to-point link, other text a transit link with that text as its SegmentKey.
  store::Link Link(const store::Device& a, const store::Device* b, const std::string& area, int fwd, int rev,
                   const std::string& state = "up", const std::string& segment = "") {
    store::Link l;
    l.SourceDeviceID = a.ID;
    if (b) l.DestDeviceID = b->ID;
    l.AreaID = area;
    l.CostForward = fwd;
    l.CostReverse = rev;
    l.LinkType = segment.empty() ? "point-to-point" : "transit";
    if (!segment.empty()) l.SegmentKey = segment;
    l.State = state;
    auto st = store_->UpsertLink(bg_, l);
    EXPECT_TRUE(st) << st.error().message();
    return l;
  }

  store::Interface Iface(const store::Device& d, const std::string& area, const std::string& ip,
                         const std::string& peer, const std::string& name) {
    store::Interface i;
    i.DeviceID = d.ID;
    i.AreaID = area;
    i.IPAddress = ip;
    i.Mask = "255.255.255.0";
    i.PeerID = peer;
    // Counts on across devices and tests, because the SNMP update below names the interface by
    // device and index.
    static int if_index = 0;
    i.IfIndex = ++if_index;
    auto st = store_->UpsertInterface(bg_, i);
    EXPECT_TRUE(st) << st.error().message();
    // Names and timers come from their own sources (SNMP, hellos).
    EXPECT_TRUE(store_->UpdateInterfaceSNMP(bg_, d.ID, *i.IfIndex, name, "", "", 1000, 1500));
    EXPECT_TRUE(store_->UpdateInterfaceOSPFTimers(bg_, i.ID, 2, 8, "", "point-to-point"));
    return i;
  }

  // Stores the graph as it is at the call, so a test sets up its links first. The hash must differ
  // within an area: the UPDATE finds the row by area and hash, and two snapshots with hash 7 would
  // both move to the later call's time.
  void Snapshot(const std::string& area, Time at, int64_t hash) {
    auto g = store_->GetTopologyGraph(bg_, area);
    ASSERT_TRUE(g) << g.error().message();
    store::TopologySnapshot s;
    s.AreaID = area;
    s.SnapshotTime = at;
    s.TopologyHash = hash;
    s.TopologyData = *g;
    ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, s));
    // The store stamps a snapshot with the time of the insert; these tests place it.
    ASSERT_TRUE(store_->Exec(bg_,
                             "UPDATE topology_snapshot SET snapshot_time = $1::timestamptz "
                             "WHERE area_id = $2::uuid AND topology_hash = $3",
                             store::postgres::Args(at, area, hash)));
  }

  // G is deduced from the handler's member pointer and selects the group. No routing takes place,
  // so path parameters have to come in through params.
  template <class G>
  Response Get(void (G::*fn)(Request&, Response&), const std::string& query,
               std::vector<std::pair<std::string, std::string>> params = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = "GET";
    req.query = query;
    req.params = std::move(params);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }

  template <class G>
  Response Post(void (G::*fn)(Request&, Response&), const std::string& body) {
    Request req;
    req.method = "POST";
    req.body = body;
    req.headers.Add("Content-Type", "application/json");
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }

  // Parses without exceptions: a malformed body gives a discarded value, which is not an object,
  // so Message returns "" for it.
  static nlohmann::json Body(const Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static std::string Message(const Response& r) {
    auto j = Body(r);
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }

  static inline std::string* url_ = nullptr;
  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
  Context bg_ = Context::Background();
  std::string suffix_;
  Time now_{};
};

}  // namespace lantix::api::handlers::handlertest
