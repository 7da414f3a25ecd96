// The graph, diff and event endpoints on a migrated PostgreSQL database: the graph
// validator and 304, what changes it (snapshots, device names, display settings), a
// past graph between two snapshots, the diff, and a cursor walk through events while
// new ones arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/collectors_handler.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

// The fixture calls handler methods directly, with no server or router in between. The database
// and store are static and shared by the tests of the process, while the handler set and name
// suffix are made anew for each test. Tests therefore see rows left by earlier ones, so they must
// scope requests to their own areas, compare differences instead of totals, or restore what they
// change globally.
class TopologyViews : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), *url_, logging::Logger(quiet));
    // An ASSERT returns from this function only, which is why SetUp wraps the call in
    // ASSERT_NO_FATAL_FAILURE. On failure store_ stays null, so the next test's SetUp tries to
    // open the store again.
    ASSERT_TRUE(st) << st.error().message();
    // The static pointer takes ownership here, so the store outlives the fixture object of the
    // first test. Handler sets built later refer to this same store.
    store_ = st->release();
    // Collector credentials are stored encrypted.
    if (auto enc = crypto::NewEncryptor("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="); enc && store_)
      store_->SetEncryptor(*enc);
  }

  void SetUp() override {
    // The macro supplies the name admin_url, so it has to stand directly in this body and before
    // the use below.
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "topology-test-secret-of-32-bytes";
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet));
    static int n = 0;
    suffix_ = std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // Creates the area with its whole parent chain, or finds it, and returns the stored ID that
  // queries need, not the label. The ASN is fixed, so two calls in one test with different labels
  // give two areas under the same protocol instance. A failure is recorded without stopping the
  // test and gives an empty ID.
  std::string Area(const std::string& label) {
    store::HierarchySpec chain;
    chain.NetworkName = "net-" + suffix_;
    chain.ASN = 65000;
    chain.DomainName = "rd-" + suffix_;
    chain.DomainType = "global";
    chain.Protocol = "ospfv2";
    chain.ProcessID = "1";
    chain.AddressFamily = "ipv4";
    chain.AreaID = label;
    chain.AreaType = "normal";
    auto r = store_->EnsureHierarchy(bg_, chain);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->AreaID : "";
  }

  // Stores a device and then its membership in one area. The order matters: the upsert fills in
  // d.ID, which the membership refers to. The area is the stored ID and the label its readable
  // form, and both must name the same area. The returned copy carries the ID that tests compare
  // with the answers.
  store::Device Device(const std::string& rid, const std::string& area, const std::string& label) {
    store::Device d;
    d.RouterID = rid;
    d.Hostname = "";
    auto st = store_->UpsertDevice(bg_, d, "ospfv2");
    EXPECT_TRUE(st) << st.error().message();
    store::DeviceAreaMembership m;
    m.DeviceID = d.ID;
    m.AreaID = area;
    m.AreaLabel = label;
    m.Role = "internal";
    m.Protocol = "ospfv2";
    auto ms = store_->UpsertDeviceAreaMembership(bg_, m);
    EXPECT_TRUE(ms) << ms.error().message();
    return d;
  }

  // The forward cost applies from a to b and the reverse cost from b to a. Unequal costs make the
  // graph mark the edge as asymmetric. The returned link carries the ID set by the upsert.
  store::Link Link(const store::Device& a, const store::Device& b, const std::string& area, int fwd, int rev) {
    store::Link l;
    l.SourceDeviceID = a.ID;
    l.DestDeviceID = b.ID;
    l.AreaID = area;
    l.CostForward = fwd;
    l.CostReverse = rev;
    l.LinkType = "point-to-point";
    l.State = "up";
    auto st = store_->UpsertLink(bg_, l);
    EXPECT_TRUE(st) << st.error().message();
    return l;
  }

  // Stores the area's graph as it is at the moment of the call, then moves the row to the wanted
  // time. Devices and links must exist before the call to be part of the snapshot. The hash also
  // serves to find the row again, so it must be unique within the area: with a repeated hash the
  // UPDATE would move the earlier snapshot as well.
  void Snapshot(const std::string& area, Time at, int64_t hash) {
    auto g = store_->GetTopologyGraph(bg_, area);
    ASSERT_TRUE(g) << g.error().message();
    store::TopologySnapshot s;
    s.AreaID = area;
    s.SnapshotTime = at;
    s.TopologyHash = hash;
    s.TopologyData = *g;
    auto st = store_->InsertTopologySnapshot(bg_, s);
    ASSERT_TRUE(st) << st.error().message();
    // The store stamps a snapshot with the time of the insert; history tests place it.
    auto moved = store_->Exec(bg_,
                              "UPDATE topology_snapshot SET snapshot_time = $1::timestamptz "
                              "WHERE area_id = $2::uuid AND topology_hash = $3",
                              store::postgres::Args(at, area, hash));
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // The handler class is deduced from the method pointer, and Of picks the matching object from
  // the handler set. As no router runs, path parameters such as collectorID must be passed in
  // params. The request carries no claims; tests that depend on a role build their own request.
  template <class G>
  Response Get(void (G::*fn)(Request&, Response&), const std::string& query,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::vector<std::pair<std::string, std::string>> params = {}) {
    Request req;
    req.method = "GET";
    req.query = query;
    req.params = std::move(params);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }

  // Counterpart of Get for requests with a body, which is passed as raw JSON text. The content
  // type is set even when the body is empty, as for a toggle or a delete.
  template <class G>
  Response Send(void (G::*fn)(Request&, Response&), const std::string& method, const std::string& body,
                std::vector<std::pair<std::string, std::string>> params = {}) {
    Request req;
    req.method = method;
    req.body = body;
    req.headers.Add("Content-Type", "application/json");
    req.params = std::move(params);
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }

  // Reads the graph answer, a flat array that mixes nodes and edges, and keeps the node IDs only.
  // Being a set, the result ignores order, and it would also hide a node listed twice.
  static std::set<std::string> NodeIDs(const Response& r) {
    std::set<std::string> ids;
    for (const auto& e : json::parse(r.body))
      if (e["group"] == "nodes") ids.insert(e["data"]["id"].get<std::string>());
    return ids;
  }

  // Like Area, but with a chosen ASN and the IDs of every level as the result. Network and domain
  // names depend on the suffix alone, so calls with ASNs 65001 and 65002 in one test give two
  // autonomous systems under one network. Repeating the ASN with another label adds an area to the
  // same chain. On failure the IDs are empty.
  store::ResolvedHierarchy Chain(const std::string& label, uint32_t asn) {
    store::HierarchySpec chain;
    chain.NetworkName = "net-" + suffix_;
    chain.ASN = asn;
    chain.DomainName = "rd-" + suffix_;
    chain.DomainType = "global";
    chain.Protocol = "ospfv2";
    chain.ProcessID = "1";
    chain.AddressFamily = "ipv4";
    chain.AreaID = label;
    chain.AreaType = "normal";
    auto r = store_->EnsureHierarchy(bg_, chain);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : store::ResolvedHierarchy{};
  }

  static inline std::string* url_ = nullptr;
  // Null until OpenStore succeeds; SetUp uses that as the sign that the database has still to be
  // opened.
  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
  Context bg_ = Context::Background();
  std::string suffix_;
};

TEST_F(TopologyViews, GraphValidatorAnd304) {
  std::string a1 = Area("0.0.0.1"), a2 = Area("0.0.0.2");
  auto r1 = Device("10.77.0.1", a1, "0.0.0.1");
  auto r2 = Device("10.77.0.2", a1, "0.0.0.1");
  auto r3 = Device("10.77.0.3", a2, "0.0.0.2");
  // The only link in the scope. Its unequal costs give the edge label →10 / ←20 and the additional
  // class checked below.
  Link(r1, r2, a1, 10, 20);
  std::string scope = "area_ids=" + a1 + "," + a2;

  // Without any snapshot the live graph has no validator.
  Response plain = Get(&TopologyHandler::GetTopologyGraph, scope);
  ASSERT_EQ(plain.Status(), 200) << plain.body;
  EXPECT_FALSE(plain.headers.Has("ETag"));
  EXPECT_FALSE(plain.headers.Has("Cache-Control"));
  EXPECT_EQ(NodeIDs(plain), (std::set<std::string>{r1.ID, r2.ID, r3.ID}));
  // The flag is overwritten by each edge, so the last one decides. That is enough here because the
  // graph has a single edge; with more links the loop would have to look for the right one.
  bool asymmetric = false;
  for (const auto& e : json::parse(plain.body))
    if (e["group"] == "edges") asymmetric = e["data"]["cost"] == "→10 / ←20" && e["classes"] == "up asymmetric";
  EXPECT_TRUE(asymmetric) << plain.body;

  // One snapshot in the first area is enough to give the two-area scope a validator, although the
  // second area still has none.
  Snapshot(a1, Now() - std::chrono::minutes(5), 0x1234);
  Response first = Get(&TopologyHandler::GetTopologyGraph, scope);
  std::string tag(first.headers.Get("ETag"));
  // Only the weak prefix and the ending are fixed here, so the middle may change freely, while a
  // change of the ending has to be made in this test as well.
  ASSERT_TRUE(tag.starts_with("W/\"") && tag.ends_with("-r3\"")) << tag;
  EXPECT_EQ(first.headers.Get("Cache-Control"), "private, no-cache");
  // Same tag whatever the order of the areas; 304 with no body for the whole value only.
  Response reversed = Get(&TopologyHandler::GetTopologyGraph, "area_ids=" + a2 + "," + a1);
  EXPECT_EQ(reversed.headers.Get("ETag"), tag);
  Response not_modified = Get(&TopologyHandler::GetTopologyGraph, scope, {{"If-None-Match", tag}});
  EXPECT_EQ(not_modified.Status(), 304);
  EXPECT_TRUE(not_modified.body.empty());
  // The graph compares the header as one string, so a list that contains the right tag still gets
  // the full answer. The device and link lists behave differently: they parse the header and
  // accept a match at any position.
  EXPECT_EQ(Get(&TopologyHandler::GetTopologyGraph, scope, {{"If-None-Match", tag + ", W/\"x\""}}).Status(), 200);

  // What the answer shows changes the tag: a DNS name, the naming mode, the
  // colouring preference, a new snapshot.
  std::vector<std::string> tags = {tag};
  ASSERT_TRUE(store_->UpdateDeviceDNSName(bg_, "10.77.0.2", "r2.example.test"));
  tags.emplace_back(Get(&TopologyHandler::GetTopologyGraph, scope).headers.Get("ETag"));
  ASSERT_TRUE(store_->SetSystemSetting(bg_, "display.device_name_mode", "dns"));
  // The handlers keep display settings in a cache, and the setting was written straight to the
  // store, past that cache. Without expiring it the next request could still answer with the old
  // naming mode and the old tag.
  h_->Context().display.Expire();
  Response by_dns = Get(&TopologyHandler::GetTopologyGraph, scope);
  tags.emplace_back(by_dns.headers.Get("ETag"));
  bool labelled = false;
  for (const auto& e : json::parse(by_dns.body))
    if (e["data"]["id"] == r2.ID) labelled = e["data"]["label"] == "r2.example.test";
  EXPECT_TRUE(labelled) << by_dns.body;
  ASSERT_TRUE(store_->SetSystemSetting(bg_, "display.area_coloring_preference", "isis"));
  h_->Context().display.Expire();
  tags.emplace_back(Get(&TopologyHandler::GetTopologyGraph, scope).headers.Get("ETag"));
  Snapshot(a1, Now() - std::chrono::minutes(1), 0x5678);
  tags.emplace_back(Get(&TopologyHandler::GetTopologyGraph, scope).headers.Get("ETag"));
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << "a change kept the old tag";
  // These settings are global and live in the shared database, so they are set to hostname and
  // ospf again for the tests that run later. No expiry is needed, as the next test builds its own
  // handler set.
  ASSERT_TRUE(store_->SetSystemSetting(bg_, "display.device_name_mode", "hostname"));
  ASSERT_TRUE(store_->SetSystemSetting(bg_, "display.area_coloring_preference", "ospf"));

  // Scope errors.
  Response none = Get(&TopologyHandler::GetTopologyGraph, "");
  EXPECT_EQ(none.Status(), 400);
  EXPECT_NE(none.body.find("area_ids, area_id, pi_id, rd_id, or network_id query parameter is required"),
            std::string::npos);
  // The scope is valid here, so the refusal comes from the time alone: a day without a time of day
  // is not accepted.
  EXPECT_EQ(Get(&TopologyHandler::GetTopologyGraph, scope + "&at=2024-05-01").Status(), 400);
}

TEST_F(TopologyViews, PastGraphBetweenTwoSnapshotsAndDiff) {
  std::string a = Area("0.0.0.9");
  auto r1 = Device("10.78.0.1", a, "0.0.0.9");
  auto r2 = Device("10.78.0.2", a, "0.0.0.9");
  Link(r1, r2, a, 10, 10);
  Time t1 = Now() - std::chrono::hours(2);
  // The first snapshot must be taken before the third device is added. The graph is copied at the
  // call, so in the other order both snapshots would hold three devices and the past graph could
  // not be told from the later one.
  Snapshot(a, t1, 111);
  auto r3 = Device("10.78.0.3", a, "0.0.0.9");
  Link(r2, r3, a, 5, 5);
  Time t2 = Now() - std::chrono::hours(1);
  Snapshot(a, t2, 222);

  // Ninety minutes ago, between the snapshots at two hours and one hour. The graph at a time is
  // the latest snapshot taken by then, so this moment shows the first one with two devices, while
  // one minute after the second shows three.
  std::string between = FormatRFC3339(t1 + std::chrono::minutes(30));
  Response mid = Get(&TopologyHandler::GetTopologyGraph, "area_id=" + a + "&at=" + between);
  ASSERT_EQ(mid.Status(), 200) << mid.body;
  EXPECT_EQ(NodeIDs(mid), (std::set<std::string>{r1.ID, r2.ID}));
  Response late = Get(&TopologyHandler::GetTopologyGraph, "area_id=" + a + "&at=" + FormatRFC3339(t2 + std::chrono::minutes(1)));
  EXPECT_EQ(NodeIDs(late), (std::set<std::string>{r1.ID, r2.ID, r3.ID}));
  EXPECT_NE(mid.headers.Get("ETag"), late.headers.Get("ETag"));
  // The past graph follows the same validator rule as the live one: asking again for the same
  // moment with its tag gives 304.
  Response again = Get(&TopologyHandler::GetTopologyGraph, "area_id=" + a + "&at=" + between,
                       {{"If-None-Match", std::string(mid.headers.Get("ETag"))}});
  EXPECT_EQ(again.Status(), 304);
  // Three hours ago lies before the first snapshot. That is not an error: the answer is an empty
  // array with status 200, and it has a validator too.
  Response before = Get(&TopologyHandler::GetTopologyGraph, "area_id=" + a + "&at=" + FormatRFC3339(t1 - std::chrono::hours(1)));
  EXPECT_EQ(before.Status(), 200);
  EXPECT_EQ(before.body, "[]\n");
  EXPECT_TRUE(before.headers.Has("ETag"));

  // The diff from the first snapshot to now: r3 and its link were added.
  Response diff = Get(&TopologyHandler::GetTopologyDiff, "area_id=" + a + "&from=" + between);
  ASSERT_EQ(diff.Status(), 200) << diff.body;
  json d = json::parse(diff.body);
  EXPECT_EQ(d["summary"]["devices_added"], 1);
  EXPECT_EQ(d["devices"]["added"][0]["router_id"], "10.78.0.3");
  EXPECT_EQ(d["summary"]["links_added"], 1);
  EXPECT_EQ(d["summary"]["devices_removed"], 0);
  EXPECT_EQ(Get(&TopologyHandler::GetTopologyDiff, "area_id=" + a).Status(), 400);

  // Timeline: newest first, whole seconds.
  Response tl = Get(&TopologyHandler::GetSnapshotTimeline, "area_id=" + a);
  json times = json::parse(tl.body)["timestamps"];
  ASSERT_EQ(times.size(), 2u) << tl.body;
  // The stored time has fractions of a second that the timeline cuts off, so the expected value is
  // rounded down in the same way. Comparing with the unrounded time would fail on almost every
  // run.
  EXPECT_EQ(times[0], FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t2)));
  EXPECT_EQ(Get(&TopologyHandler::GetStaleAreasAt, "area_id=" + a).Status(), 400);
}

TEST_F(TopologyViews, CursorWalkSkipsAndRepeatsNothingWhileEventsArrive) {
  std::string a = Area("0.0.0.7");
  // An hour back leaves room for the whole batch: the last index, 229, gives an offset of 76
  // seconds, so all the events lie well in the past when the walk begins.
  Time base = Now() - std::chrono::hours(1);
  std::vector<store::TopologyEvent> batch;
  for (int i = 0; i < 230; ++i) {
    store::TopologyEvent e;
    e.AreaID = a;
    // Groups of three share one instant, so pages cut inside a group.
    e.EventTime = base + std::chrono::seconds(i / 3);
    e.EventType = "link_down";
    e.EntityType = "link";
    e.Detail = nlohmann::json::object();
    batch.push_back(e);
  }
  ASSERT_TRUE(store_->InsertTopologyEvents(bg_, batch));

  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  while (true) {
    // Limits alternate between 41 and 37 so that page ends fall at different places within the
    // groups of three. The six pages hold 41, 37, 41, 37, 41 and 33 events, which makes 230. It
    // also shows that a cursor may be continued with another limit.
    std::string q = "area_id=" + a + "&pagination=cursor&limit=" + std::to_string(pages % 2 ? 37 : 41);
    if (!cursor.empty()) q += "&cursor=" + cursor;
    Response r = Get(&TopologyHandler::ListTopologyEvents, q);
    ASSERT_EQ(r.Status(), 200) << r.body;
    json page = json::parse(r.body);
    for (const auto& e : page["events"]) seen.push_back(e["id"].get<std::string>());
    // New events after the window end arrive between pages.
    store::TopologyEvent fresh;
    fresh.AreaID = a;
    // The time is later than the moment the walk started, so the event belongs to none of its
    // pages. If the walk let it in, more than 230 events would be collected.
    fresh.EventTime = Now() + std::chrono::milliseconds(1);
    fresh.EventType = "link_up";
    fresh.EntityType = "link";
    fresh.Detail = nlohmann::json::object();
    ASSERT_TRUE(store_->InsertTopologyEvents(bg_, {fresh}));
    // Counts the pages and at the same time the fresh events, since one is inserted after every
    // page, the last included. The total further down relies on that.
    ++pages;
    if (!page["has_more"].get<bool>()) {
      EXPECT_TRUE(page["next_cursor"].is_null());
      break;
    }
    cursor = page["next_cursor"].get<std::string>();
    // Six pages are expected. The limit ends the test if a cursor stops advancing, which would
    // otherwise loop for ever.
    ASSERT_LT(pages, 20);
  }
  std::set<std::string> unique(seen.begin(), seen.end());
  // Both counts are needed. An event returned twice while another is lost would leave 230 entries
  // in the list, but only 229 different IDs.
  EXPECT_EQ(seen.size(), 230u);
  EXPECT_EQ(unique.size(), 230u);

  // Offset paging sees the arrivals too.
  json all = json::parse(Get(&TopologyHandler::ListTopologyEvents, "area_id=" + a + "&limit=5").body);
  // Offset paging has no fixed window, so the total is the 230 events of the batch plus one for
  // each page walked, 236 for six pages. The limit cuts the list to five but not the total.
  EXPECT_EQ(all["total"], 230 + pages);
  EXPECT_EQ(all["events"].size(), 5u);

  // A tampered cursor, another filter, an offset: refused with their messages.
  Response first = Get(&TopologyHandler::ListTopologyEvents, "area_id=" + a + "&pagination=cursor&limit=10");
  std::string c = json::parse(first.body)["next_cursor"];
  std::string tampered = c;
  // Replacing the character by A, or by B if it is A already, guarantees a real change whatever
  // the cursor contains.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  std::string other = Area("0.0.0.8");
  // A cursor is bound to the filters it was made with, so an intact one is refused for another
  // area with a message of its own. An offset parameter is refused in cursor mode even when it is
  // empty: its presence is what counts.
  struct Case {
    std::string query, message;
  } cases[] = {
      {"area_id=" + a + "&pagination=cursor&cursor=" + tampered, "invalid event cursor"},
      {"area_id=" + a + "&pagination=cursor&cursor=" + c + "." , "invalid event cursor"},
      {"area_id=" + other + "&pagination=cursor&cursor=" + c, "invalid event cursor or changed filters"},
      {"area_id=" + a + "&pagination=cursor&offset=", "offset cannot be combined with cursor pagination"},
      {"area_id=" + a + "&pagination=cursor&to=" + FormatRFC3339(Now() + std::chrono::minutes(1)),
       "to must not be in the future for cursor pagination"},
      {"limit=0", "limit must be an integer between 1 and 1000"},
      {"offset=-1", "offset must be a non-negative integer"},
      {"area_id=nope", "area_id must be a valid UUID"},
  };
  for (const auto& k : cases) {
    Response r = Get(&TopologyHandler::ListTopologyEvents, k.query);
    EXPECT_EQ(r.Status(), 400) << k.query;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], k.message) << k.query;
  }
  // The untouched cursor still works, which proves that the refusals above came from the changes
  // made to it. It was issued with a limit of 10 and is used with 3, so the limit is not one of
  // the bound filters.
  EXPECT_EQ(Get(&TopologyHandler::ListTopologyEvents, "area_id=" + a + "&pagination=cursor&limit=3&cursor=" + c).Status(), 200);
}

TEST_F(TopologyViews, HierarchyChainAndHistoryPurge) {
  auto one = Chain("0.0.0.1", 65001);
  // Same network, domain name and area label as the first chain, but another autonomous system, so
  // its ID is real and only wrong in combination with the first chain's domain.
  auto other = Chain("0.0.0.1", 65002);
  Response ok = Get(&HierarchyHandler::GetRoutingDomain, "", {},
                    {{"networkID", one.NetworkID}, {"asID", one.ASID}, {"rdID", one.RoutingDomainID}});
  EXPECT_EQ(ok.Status(), 200) << ok.body;
  // Each ID in the path exists on its own. The answer is 404 because the domain does not belong to
  // that autonomous system: the handler checks the links between the levels, not just the last ID.
  Response wrong = Get(&HierarchyHandler::GetRoutingDomain, "", {},
                       {{"networkID", one.NetworkID}, {"asID", other.ASID}, {"rdID", one.RoutingDomainID}});
  EXPECT_EQ(wrong.Status(), 404);
  EXPECT_EQ(json::parse(wrong.body)["error"]["message"], "resource not found under this hierarchy path");
  // A limit of zero falls back to 100 here, while the event list refuses the same value with
  // status 400.
  Response areas = Get(&HierarchyHandler::ListAreas, "limit=0", {},
                       {{"networkID", one.NetworkID}, {"asID", one.ASID}, {"rdID", one.RoutingDomainID},
                        {"piID", one.ProtocolInstanceID}});
  json page = json::parse(areas.body);
  EXPECT_EQ(page["limit"], 100) << areas.body;
  EXPECT_EQ(page["total"], 1);

  // History of an area that still exists is refused; a deleted one's goes.
  std::string braced_upper = "{" + one.AreaID + "}";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The braced, upper-case form must be recognised as the same area, and the refusal
  // then names it in its usual form.
  std::transform(braced_upper.begin(), braced_upper.end(), braced_upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  struct Case {
    std::string ids;
    int status;
    std::string message;
  } cases[] = {
      {one.AreaID, 409, "area " + one.AreaID + " still exists; only deleted areas' history can be purged"},
      // Found among others in one look-up, whatever form names it.
      {"00000000-0000-4000-8000-00000000abcd," + braced_upper + ",00000000-0000-4000-8000-00000000abcd", 409,
       "area " + one.AreaID + " still exists; only deleted areas' history can be purged"},
      {" , ,", 400, "area_ids query parameter is required"},
      {"00000000-0000-4000-8000-00000000abcd,not-a-uuid", 400, "area_ids must be comma-separated UUIDs"},
  };
  for (const auto& c : cases) {
    Response r = Get(&HierarchyHandler::PurgeDeletedAreaHistory, "area_ids=" + c.ids);
    EXPECT_EQ(r.Status(), c.status) << c.ids << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message) << c.ids;
  }
  // The 409 deleted nothing: the area's snapshot is still there.
  Snapshot(one.AreaID, Now() - std::chrono::minutes(3), 7);
  EXPECT_EQ(Get(&HierarchyHandler::PurgeDeletedAreaHistory, "area_ids=" + one.AreaID).Status(), 409);
  EXPECT_TRUE(store_->GetLatestSnapshotHash(bg_, one.AreaID));
  // The tree holds the chain; an operator's copy masks a homed collector's community.
  store::CollectorConfig homed;
  homed.Name = "tree-" + suffix_;
  homed.Enabled = true;
  homed.Status = "pending";
  homed.AreaID = one.AreaID;
  homed.Config = nlohmann::json{{"discovery_mode", "snmp"}, {"snmp", {{"community", "tree-secret"}}}};
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, homed));
  // Built by hand because the helper above sends no claims. With no authentication layer in the
  // call, the operator's claims are put into the context under the key the handlers read.
  Request tree_req;
  auth::Claims op;
  op.UserID = "u-op";
  op.Role = "operator";
  tree_req.ctx = Context::WithValue(Context::Background(), std::string(auth::kClaimsKey), op);
  Response tree;
  h_->Of<HierarchyHandler>().GetHierarchyTree(tree_req, tree);
  ASSERT_EQ(tree.Status(), 200) << tree.body;
  // On its own this check would also pass if the collector were missing from the tree. The walk
  // below closes that gap by finding the collector in its area and requiring the mask in place of
  // the community.
  EXPECT_EQ(tree.body.find("tree-secret"), std::string::npos);
  bool found = false;
  // The document is const, where indexing a missing key is undefined. Areas without collectors may
  // lack that key, so the walk asks for it with contains before it reads the list.
  const json doc = json::parse(tree.body);
  for (const auto& n : doc["networks"]) {
    // The database is shared, so the tree also holds the networks of other tests.
    if (n["id"] != one.NetworkID) continue;
    for (const auto& as : n["autonomous_systems"])
      for (const auto& rd : as["routing_domains"])
        for (const auto& pi : rd["protocol_instances"])
          for (const auto& a : pi["areas"])
            if (a["id"] == one.AreaID && a.contains("collectors"))
              found = a["collectors"][0]["config"]["snmp"]["community"] == "***";
  }
  EXPECT_TRUE(found) << tree.body.substr(0, 2000);

  // The number added is always from 10 to 99, so it has exactly two digits and completes the
  // twelve that end a UUID. Process 4242 gives 4242 % 90 = 12 and so the ending 22.
  std::string gone = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + ::getpid() % 90);
  Response purged = Get(&HierarchyHandler::PurgeDeletedAreaHistory, "area_ids=" + gone);
  EXPECT_EQ(purged.Status(), 200) << purged.body;
  // The count is of areas named in the request: this one has no history from this test and still
  // counts as one.
  EXPECT_EQ(json::parse(purged.body)["purged_areas"], 1);
}

TEST_F(TopologyViews, CollectorConfigAdministration) {
  auto home = Chain("0.0.0.3", 65003);
  // Pastes both arguments into JSON text. The name goes between quotes and so must contain no
  // characters that need escaping; the configuration is inserted as it is and must be valid JSON
  // itself.
  auto create = [&](const std::string& name, const std::string& config) {
    return Send(&CollectorsHandler::CreateCollectorConfig, "POST",
                R"({"name":")" + name + R"(","area_id":")" + home.AreaID + R"(","config":)" + config + "}");
  };
  // Each configuration breaks one rule, and the exact message is compared because users of the
  // interface see it. The interval given as a string shows that a number in quotes is not
  // converted.
  struct Case {
    std::string config;
    int status;
    std::string message;
  } cases[] = {
      {R"({"discovery_mode":"ospf"})", 400, "discovery_mode must be one of gre, snmp, isis-gre, isis-snmp, eigrp-snmp"},
      {R"({"discovery_mode":"bgpls"})", 400,
       "discovery_mode 'bgpls' rows are managed by Lantix — enable BGP-LS on a BMP target or add a BGP-LS peer instead"},
      {R"({"discovery_mode":"isis-snmp","hierarchy":{"area":"level-1:49.0001"},"snmp":{"crawl_abrs":true}})", 400,
       "hierarchy.area must be level-2 when snmp.crawl_abrs is true"},
      {R"({"discovery_mode":"eigrp-snmp","eigrp":{"route_walk_interval_seconds":630}})", 400,
       "eigrp.route_walk_interval_seconds must be 0 (inherit the network discovery interval) or a whole number of "
       "seconds between 300 and 2678400"},
      {R"({"discovery_mode":"eigrp-snmp","eigrp":{"route_walk_interval_seconds":"600"}})", 400,
       "eigrp.route_walk_interval_seconds must be 0 (inherit the network discovery interval) or a whole number of "
       "seconds between 300 and 2678400"},
      {R"({"gre":{"local_ip":"10.0.0.256"}})", 400, "gre.local_ip must be a valid IP address"},
      {R"({"provisioned_at":"2026-01-01T00:00:00Z"})", 400,
       "provisioned_at is reserved for Lantix's IS-IS bootstrap handoff"},
  };
  // Shared by both loops, so no collector name is used twice: the refused configurations take 0 to
  // 6 and the status cases go on from 7. A repeated name could bring in a refusal that has nothing
  // to do with the case.
  int n = 0;
  for (const auto& c : cases) {
    Response r = create("bad-" + suffix_ + "-" + std::to_string(n++), c.config);
    EXPECT_EQ(r.Status(), c.status) << c.config << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message) << c.config;
  }
  EXPECT_EQ(json::parse(create("bgpls:x" + suffix_, "{}").body)["error"]["message"],
            "collector names beginning with 'bgpls:' are reserved for Lantix's BGP-LS projector");
  // A status is one of the run statuses, or absent; a create keeps one it was given.
  const std::string bad_status =
      "status must be one of pending, starting, discovering, running, degraded, stopped, error";
  // The status is kept as JSON text so that the table can also hold an array and null, which a
  // plain string could not express. Matching is exact: the empty string and a capitalised name are
  // refused, while null counts as absent and gives pending.
  struct StatusCase {
    std::string status;  // JSON text
    int code;
    std::string want;  // the stored status, or the refusal
  } statuses[] = {
      {R"("banana")", 400, bad_status}, {R"("")", 400, bad_status},   {R"("Running")", 400, bad_status},
      {R"(["running"])", 400, bad_status}, {R"("running")", 201, "running"}, {"null", 201, "pending"},
  };
  for (const auto& c : statuses) {
    Response r = Send(&CollectorsHandler::CreateCollectorConfig, "POST",
                      R"({"name":"st-)" + suffix_ + "-" + std::to_string(n++) + R"(","area_id":")" + home.AreaID +
                          R"(","config":{},"status":)" + c.status + "}");
    ASSERT_EQ(r.Status(), c.code) << c.status << " " << r.body;
    json got = json::parse(r.body);
    EXPECT_EQ(c.code == 201 ? got["status"] : got["error"]["message"], c.want) << c.status;
    if (c.code != 201) continue;
    Response upd = Send(&CollectorsHandler::UpdateCollectorConfig, "PUT", R"({"status":"banana"})",
                        {{"collectorID", got["id"].get<std::string>()}});
    EXPECT_EQ(upd.Status(), 400) << upd.body;
    EXPECT_EQ(json::parse(upd.body)["error"]["message"], bad_status);
    // A valid one is the collector manager's to write: the update leaves it.
    Response kept = Send(&CollectorsHandler::UpdateCollectorConfig, "PUT", R"({"status":"error"})",
                         {{"collectorID", got["id"].get<std::string>()}});
    ASSERT_EQ(kept.Status(), 200) << kept.body;
    EXPECT_EQ(json::parse(kept.body)["status"], c.want);
  }

  // A plain create: enabled and pending by default; the community is masked on read.
  Response made = create("snmp-" + suffix_,
                         R"({"discovery_mode":"isis-snmp","hierarchy":{"area":"level-2"},)"
                         R"("snmp":{"crawl_abrs":true,"community":"s3cret","target":"2001:db8::1"},)"
                         R"("gre":{"local_ip":12}})");
  ASSERT_EQ(made.Status(), 201) << made.body;
  json rec = json::parse(made.body);
  EXPECT_EQ(rec["enabled"], true);
  EXPECT_EQ(rec["status"], "pending");
  // The request did not contain this key, so the value was added on creation.
  EXPECT_EQ(rec["config"]["snmp"]["bootstrap_recorders"], true);
  std::string id = rec["id"];
  Response read = Get(&CollectorsHandler::GetCollectorConfig, "", {}, {{"collectorID", id}});
  EXPECT_EQ(json::parse(read.body)["config"]["snmp"]["community"], "***") << read.body;
  // Reads through the store, beneath the masking done by the handler. If a masked copy were ever
  // written back, the collector would lose its credential, and only this check would show it.
  auto raw = store_->GetCollectorConfig(bg_, id);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw->Config)["snmp"]["community"], "s3cret") << "the stored value must stay intact";

  // Update: an empty description keeps the old one; toggle twice ends enabled and pending.
  Response upd = Send(&CollectorsHandler::UpdateCollectorConfig, "PUT", R"({"description":"","enabled":false,"name":null})",
                      {{"collectorID", id}});
  ASSERT_EQ(upd.Status(), 200) << upd.body;
  EXPECT_EQ(json::parse(upd.body)["enabled"], false);
  EXPECT_EQ(json::parse(upd.body)["name"], "snmp-" + suffix_);
  // The update above left the collector disabled, so the first toggle enables it and sets pending,
  // and the second disables it and sets stopped. The status request afterwards confirms the
  // disabled state.
  Response t1 = Send(&CollectorsHandler::ToggleCollectorConfig, "POST", "", {{"collectorID", id}});
  Response t2 = Send(&CollectorsHandler::ToggleCollectorConfig, "POST", "", {{"collectorID", id}});
  EXPECT_EQ(json::parse(t1.body)["status"], "pending");
  EXPECT_EQ(json::parse(t2.body)["status"], "stopped");
  Response status = Get(&CollectorsHandler::GetCollectorStatus, "", {}, {{"collectorID", id}});
  EXPECT_EQ(json::parse(status.body)["enabled"], false) << status.body;

  // The projector's own row cannot be deleted or changed here.
  store::CollectorConfig projector;
  // Created through the store because the handler refuses names with this prefix, as checked
  // above.
  projector.Name = "bgpls:peer-" + suffix_;
  projector.Enabled = true;
  projector.Status = "pending";
  projector.Config = nlohmann::json{{"discovery_mode", "bgpls"}, {"managed_by", "bgpls"}};
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, projector));
  Response del = Send(&CollectorsHandler::DeleteCollectorConfig, "DELETE", "", {{"collectorID", projector.ID}});
  EXPECT_EQ(del.Status(), 409);
  EXPECT_EQ(json::parse(del.body)["error"]["message"],
            "this collector row is managed by Lantix's BGP-LS projector — configure BGP-LS on the BMP target or the "
            "BGP-LS peer instead of trying to delete it");
  // An ordinary collector is deleted with 204 and an empty answer, and reading it afterwards gives
  // 404.
  EXPECT_EQ(Send(&CollectorsHandler::DeleteCollectorConfig, "DELETE", "", {{"collectorID", id}}).Status(), 204);
  EXPECT_EQ(Get(&CollectorsHandler::GetCollectorConfig, "", {}, {{"collectorID", id}}).Status(), 404);
}

TEST(CollectorSecrets, RedactedCopy) {
  json stored = json::parse(R"({"discovery_mode":"ospf-snmp",
    "snmp":{"community":"public-secret","v3_auth_pass":"a","port":161,"v3_config":{"auth_pass":"x","priv_pass":"y"}},
    "ospf":{"auth":{"key":"k","password":"p","type":"md5"}},
    "isis":{"authentication":"plain-not-object"}})");
  // The copy is compared after the call to prove that masking works on a copy. Changing its
  // argument would put the mask in place of credentials the caller still needs.
  json before = stored;
  json out = redactCollectorJSONB(stored);
  EXPECT_EQ(stored, before) << "the stored object changed";
  EXPECT_EQ(out["snmp"]["community"], "***");
  EXPECT_EQ(out["snmp"]["v3_auth_pass"], "***");
  // Masking replaces only values that are present. A key that was never set must not appear, or a
  // reader would take it for a stored password.
  EXPECT_FALSE(out["snmp"].contains("v3_priv_pass"));
  EXPECT_EQ(out["snmp"]["port"], 161);
  EXPECT_EQ(out["snmp"]["v3_config"]["auth_pass"], "***");
  EXPECT_EQ(out["snmp"]["v3_config"]["priv_pass"], "***");
  EXPECT_EQ(out["ospf"]["auth"]["key"], "***");
  EXPECT_EQ(out["ospf"]["auth"]["password"], "***");
  EXPECT_EQ(out["ospf"]["auth"]["type"], "md5");
  EXPECT_EQ(out["isis"]["authentication"], "plain-not-object");
  EXPECT_TRUE(redactCollectorJSONB(nullptr).is_null());
  json plain = json{{"discovery_mode", "bgp"}};
  EXPECT_EQ(redactCollectorJSONB(plain), plain);
}

// ---- conditional and scoped lists, summaries, options ----

Response ListWith(Groups& h, void (TopologyHandler::*fn)(Request&, Response&), const std::string& path,
                  const std::string& query, const std::vector<std::pair<std::string, std::string>>& headers,
                  const auth::Claims* claims) {
  // Unlike the fixture's helper this one sets the path and optional claims, since the tag of a
  // list depends on the caller. A null pointer leaves the request without claims, which the cases
  // below treat as a caller of its own.
  Request req;
  req.method = "GET";
  req.path = path;
  req.query = query;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  if (claims) req.ctx = auth::WithClaims(req.ctx, *claims);
  Response res;
  (h.Topology().*fn)(req, res);
  return res;
}

TEST_F(TopologyViews, ConditionalScopedLists) {
  auto chain = Chain("0.0.0.1", 65010);
  std::string a1 = chain.AreaID, a2 = Chain("0.0.0.2", 65010).AreaID;
  auto r1 = Device("10.78.0.1", a1, "0.0.0.1");
  auto r2 = Device("10.78.0.2", a1, "0.0.0.1");
  auto r3 = Device("10.78.0.3", a2, "0.0.0.2");
  // A device in both areas is listed once.
  store::DeviceAreaMembership both;
  both.DeviceID = r2.ID;
  both.AreaID = a2;
  both.AreaLabel = "0.0.0.2";
  both.Role = "abr";
  both.Protocol = "ospfv2";
  ASSERT_TRUE(store_->UpsertDeviceAreaMembership(bg_, both));
  auto l1 = Link(r1, r2, a1, 10, 10);
  auto l2 = Link(r2, r3, a2, 5, 7);

  auth::Claims admin;
  admin.UserID = "00000000-0000-4000-8000-000000000001";
  admin.Role = "admin";
  // The copies keep the user ID, so a different tag can only come from the role or from the
  // read-only flag.
  auth::Claims viewer = admin;
  viewer.Role = "viewer";
  auth::Claims read_only = admin;
  read_only.ReadOnlyAPIKey = true;

  const std::string scope = "area_ids=" + a1 + "," + a2;
  Response base = ListWith(*h_, &TopologyHandler::ListDevices, "/api/v1/devices", scope + "&limit=2&offset=0", {}, &admin);
  ASSERT_EQ(base.Status(), 200) << base.body;
  std::string tag(base.headers.Get("ETag"));
  // Three characters for the weak prefix with its opening quote, 64 hexadecimal digits and the
  // closing quote make 68.
  ASSERT_EQ(tag.size(), 3u + 64u + 1u) << tag;
  EXPECT_TRUE(tag.starts_with("W/\"") && tag.ends_with("\"")) << tag;
  // The search starts behind the prefix, and the first character that is not a lower-case
  // hexadecimal digit must be the last one, the closing quote at index 67.
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 3), tag.size() - 1) << tag;
  EXPECT_EQ(base.headers.Get("Cache-Control"), "private, no-cache");
  auto vary = base.headers.Values("Vary");
  EXPECT_EQ(std::vector<std::string>(vary.begin(), vary.end()), (std::vector<std::string>{"Cookie", "X-API-Key"}));
  EXPECT_EQ(base.headers.Get("Content-Type"), "application/json");
  json page = json::parse(base.body);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["limit"], 2);
  EXPECT_EQ(page["offset"], 0);
  ASSERT_EQ(page["data"].size(), 2u);
  // Ordered by router ID.
  EXPECT_EQ(page["data"][0]["id"], r1.ID);
  EXPECT_EQ(page["data"][1]["id"], r2.ID);

  // The last field says whether the answer carries the tag of the first request. It is separate
  // from the status, because a badly formed condition gives 200 with the same tag.
  struct Case {
    std::string name;
    void (TopologyHandler::*fn)(Request&, Response&);
    std::string path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    const auth::Claims* claims;
    int status;
    bool same_tag;
  };
  const std::string dev = "/api/v1/devices";
  // The cases fall into three groups. Well-formed conditions containing the tag, or a star, give
  // 304. One malformed entry makes the whole header count for nothing, even if the right tag comes
  // first. A change of page, caller or list gives another tag, so a tag held by one role never
  // yields 304 for another.
  std::vector<Case> cases = {
      {"same request again", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {}, &admin, 200, true},
      {"held tag", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {{"If-None-Match", tag}}, &admin, 304,
       true},
      {"star", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {{"If-None-Match", "*"}}, &admin, 304, true},
      {"other tag then ours in weak form", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0",
       {{"If-None-Match", "\"other\", W/" + tag.substr(2)}}, &admin, 304, true},
      {"ours in a second header line", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0",
       {{"If-None-Match", "\"other\""}, {"If-None-Match", tag}}, &admin, 304, true},
      {"ours then an unquoted entry", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0",
       {{"If-None-Match", tag + ", bogus"}}, &admin, 200, true},
      {"a space inside the quotes", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0",
       {{"If-None-Match", tag.substr(0, 10) + " " + tag.substr(10)}}, &admin, 200, true},
      {"parameters reordered", &TopologyHandler::ListDevices, dev, "offset=0&limit=2&" + scope, {}, &admin, 200, true},
      {"another offset", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=1", {}, &admin, 200, false},
      {"another role", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {{"If-None-Match", tag}}, &viewer,
       200, false},
      {"read-only key", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {{"If-None-Match", tag}}, &read_only,
       200, false},
      {"no claims", &TopologyHandler::ListDevices, dev, scope + "&limit=2&offset=0", {}, nullptr, 200, false},
      {"the link list", &TopologyHandler::ListLinks, "/api/v1/links", scope + "&limit=2&offset=0", {}, &admin, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = ListWith(*h_, c.fn, c.path, c.query, c.headers, c.claims);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    EXPECT_EQ(r.headers.Get("ETag") == tag, c.same_tag) << r.headers.Get("ETag");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-cache");
    // A 304 drops the body and the content type but keeps the validator and the cache rule, which
    // are checked for both outcomes.
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.headers.Has("Content-Type"));
    } else {
      EXPECT_EQ(json::parse(r.body)["data"].is_array(), true);
    }
  }

  // Data that changes gives another tag for the same request.
  Link(r1, r3, a2, 1, 1);
  Response links_after = ListWith(*h_, &TopologyHandler::ListLinks, "/api/v1/links", scope, {}, &admin);
  json lp = json::parse(links_after.body);
  EXPECT_EQ(lp["total"], 3);
  std::set<std::string> link_ids;
  for (const auto& l : lp["data"]) link_ids.insert(l["id"].get<std::string>());
  EXPECT_TRUE(link_ids.contains(l1.ID) && link_ids.contains(l2.ID)) << links_after.body;

  // The scope by protocol instance reaches both areas; one area alone is the plain list.
  Response by_pi = ListWith(*h_, &TopologyHandler::ListDevices, dev, "pi_id=" + chain.ProtocolInstanceID, {}, &admin);
  EXPECT_EQ(json::parse(by_pi.body)["total"], 3) << by_pi.body;
  // Two devices, because the second one also belongs to this area through its additional
  // membership. The network parameter next to the area does not widen the scope to the first area.
  Response one = ListWith(*h_, &TopologyHandler::ListDevices, dev, "area_id=" + a2 + "&network_id=" + chain.NetworkID, {},
                          &admin);
  EXPECT_EQ(json::parse(one.body)["total"], 2) << one.body;
  EXPECT_TRUE(one.headers.Has("ETag"));

  // An empty scope still writes an array; bad scopes answer 400 and set no tag.
  Response empty = ListWith(*h_, &TopologyHandler::ListDevices, dev, "rd_id=00000000-0000-4000-8000-00000000abcd", {}, &admin);
  ASSERT_EQ(empty.Status(), 200) << empty.body;
  json ep = json::parse(empty.body);
  EXPECT_TRUE(ep["data"].is_array() && ep["data"].empty()) << empty.body;
  EXPECT_EQ(ep["total"], 0);
  // Three ways to have no usable scope: no parameter, an empty value and a value that is not a
  // UUID. Error code and field are checked only for the first.
  for (const auto& [fn, query] : std::vector<std::pair<void (TopologyHandler::*)(Request&, Response&), std::string>>{
           {&TopologyHandler::ListDevices, ""}, {&TopologyHandler::ListLinks, "area_id="}, {&TopologyHandler::ListDevices, "area_ids=nope"}}) {
    Response bad = ListWith(*h_, fn, dev, query, {}, &admin);
    EXPECT_EQ(bad.Status(), 400) << query << " " << bad.body;
    EXPECT_FALSE(bad.headers.Has("ETag"));
    if (query.empty()) {
      json e = json::parse(bad.body)["error"];
      EXPECT_EQ(e["code"], "VALIDATION_REQUIRED");
      EXPECT_EQ(e["field"], "area_id");
    }
  }
}

TEST(ListETag, MatchesOnlyWellFormedHeaders) {
  const std::string own = "W/\"abc\"";
  struct Case {
    // One entry for each header line. Lines are judged together, so the tag may stand in the
    // second while the first holds another.
    std::vector<std::string_view> values;
    bool want;
  };
  // Comparison is weak: the strong and the weak form of the tag both match. A star counts only
  // when it stands alone, apart from blanks around it. An unquoted entry, a missing closing quote,
  // text after the quote, or a space or control character inside the quotes spoils the whole
  // header, wherever it stands.
  std::vector<Case> cases = {
      {{}, false},
      {{"*"}, true},
      {{"  *\t"}, true},
      {{"\"abc\""}, true},
      {{"W/\"abc\""}, true},
      {{"\"x\", W/\"abc\""}, true},
      {{"\"x\"", "\"abc\""}, true},
      {{"\"abc\" , \"x\""}, true},
      {{"\"ab c\""}, false},
      {{"\"abc\", x"}, false},
      {{"x, \"abc\""}, false},
      {{"\"abc"}, false},
      {{"\"abc\"x"}, false},
      {{"\"ab\x7f\""}, false},
      {{"\"abd\""}, false},
      {{"*, \"abc\""}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto v : c.values) shown += std::string(v) + "|";
    EXPECT_EQ(TopologyHandler::matchesListETag(c.values, own), c.want) << shown;
  }
  // Keys are sorted, but values of one key keep their order, so b=2 stays before b=1 because the
  // order of repeated values can carry meaning. A key without a value gets an equals sign. This is
  // what lets reordered parameters share a tag.
  EXPECT_EQ(TopologyHandler::canonicalQuery("b=2&a=x+y&b=1&c=%2F&a"), "a=x+y&a=&b=2&b=1&c=%2F");
}

TEST_F(TopologyViews, TopologyAndUsageSummaries) {
  auto chain = Chain("0.0.0.1", 65020);
  std::string a1 = chain.AreaID, a2 = Chain("0.0.0.2", 65020).AreaID;

  // The usage summary covers the whole database, which holds rows of other tests, so the counts
  // are taken first and only the growth is compared.
  Response before = Get(&TopologyHandler::GetUsageSummary, "");
  ASSERT_EQ(before.Status(), 200) << before.body;
  json u0 = json::parse(before.body);

  // An upsert that met an existing device would not raise the count. These router IDs are used by
  // no other test here, and a new test must not borrow them.
  auto r1 = Device("10.79.0.1", a1, "0.0.0.1");
  auto r2 = Device("10.79.0.2", a1, "0.0.0.1");
  auto r3 = Device("10.79.0.3", a2, "0.0.0.2");
  Link(r1, r2, a1, 10, 10);
  Link(r2, r3, a2, 10, 10);

  Response after = Get(&TopologyHandler::GetUsageSummary, "");
  json u1 = json::parse(after.body);
  EXPECT_EQ(u1["devices"].get<int64_t>(), u0["devices"].get<int64_t>() + 3) << after.body;
  EXPECT_EQ(u1["links"].get<int64_t>(), u0["links"].get<int64_t>() + 2) << after.body;
  ASSERT_TRUE(u1["protocols"].is_array());
  auto protocols = u1["protocols"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(protocols.begin(), protocols.end()));
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "ospfv2"), protocols.end()) << after.body;

  Response sum = Get(&TopologyHandler::GetTopologyGraphSummary, "pi_id=" + chain.ProtocolInstanceID);
  ASSERT_EQ(sum.Status(), 200) << sum.body;
  json s = json::parse(sum.body);
  EXPECT_EQ(s["devices"], 3);
  EXPECT_EQ(s["links"], 2);
  EXPECT_EQ(s["areas"], 2);
  EXPECT_EQ(s["protocol_instances"], 1);
  ASSERT_EQ(s["per_area"].size(), 2u) << sum.body;
  // Areas come in the order of their labels. The first holds two devices and the second one, which
  // adds up to the total of three because here no device belongs to both areas.
  EXPECT_EQ(s["per_area"][0]["area_label"], "0.0.0.1");
  EXPECT_EQ(s["per_area"][0]["devices"], 2);
  EXPECT_EQ(s["per_area"][1]["area_id"], a2);

  // A scope of no areas answers zeros.
  Response none = Get(&TopologyHandler::GetTopologyGraphSummary, "rd_id=00000000-0000-4000-8000-00000000abce");
  ASSERT_EQ(none.Status(), 200) << none.body;
  json n = json::parse(none.body);
  EXPECT_EQ(n["devices"], 0);
  EXPECT_EQ(n["links"], 0);
  EXPECT_EQ(n["areas"], 0);
  EXPECT_TRUE(n["per_area"].is_array() && n["per_area"].empty()) << none.body;
  EXPECT_EQ(Get(&TopologyHandler::GetTopologyGraphSummary, "").Status(), 400);
}

TEST_F(TopologyViews, HandlerOptionsStoreTheirArguments) {
  // The fixture's handler set was built without options, so these are the defaults. The encryptor
  // is null although the store has one: the two are set separately.
  EXPECT_EQ(h_->Context().bus, nullptr);
  EXPECT_FALSE(h_->Context().ssh_recording);
  EXPECT_EQ(h_->Context().max_restore_size, 0);
  EXPECT_TRUE(h_->Context().database_url.empty());
  EXPECT_EQ(h_->Context().encryptor, nullptr);

  auto enc = crypto::NewEncryptor("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  ASSERT_TRUE(enc);
  // Kept in a local variable so that the pointer in the handler context can be compared with it
  // afterwards. Equal addresses show that both refer to one object.
  std::shared_ptr<const crypto::Encryptor> shared = *enc;
  auth::Config cfg;
  cfg.JWTSecret = "topology-test-secret-of-32-bytes";
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  // Options are applied in the order given. The restore size appears twice, as 1 and then 4096, to
  // fix the rule that the later value wins. The bus is left out and must stay null.
  auto h = New(*store_, cfg, logging::Logger(quiet),
               {WithSSHRecording(true), WithMaxRestoreSize(1), WithMaxRestoreSize(4096),
                WithRestoreStagingDir("/var/tmp/stage"), WithRestoreDiskPolicy("/var/lib/db", 5000, 7),
                WithDatabaseURL("postgres://127.0.0.1/x"), WithEncryptor(shared)});
  EXPECT_TRUE(h->Context().ssh_recording);
  EXPECT_EQ(h->Context().max_restore_size, 4096);  // given twice: the later value
  EXPECT_EQ(h->Context().restore_stage_dir, "/var/tmp/stage");
  EXPECT_EQ(h->Context().restore_database_dir, "/var/lib/db");
  EXPECT_EQ(h->Context().restore_min_free_bytes, 5000);
  EXPECT_EQ(h->Context().restore_min_free_percent, 7);
  EXPECT_EQ(h->Context().database_url, "postgres://127.0.0.1/x");
  EXPECT_EQ(h->Context().encryptor.get(), shared.get());  // shared, not copied
  EXPECT_EQ(h->Context().bus, nullptr);
}

}  // namespace
}  // namespace lantix::api::handlers
