// The hub's byte-scan filters, the fan-out into bounded queues with gap accounting,
// and the log ring (overwrite, filters, newest first). The websocket side is tested
// from outside by the api process test with real clients.
#include "internal/api/wshub/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/bus/noop.h"

namespace lantix::api::wshub {
namespace {

TEST(Hub, ScanKey) {
  struct Case {
    const char* payload;
    const char* area;
  } cases[] = {
      {R"({"area_id":"A","x":1})", "A"},
      {R"({"outer":{"area_id":"B"},"area_id":"A"})", "B"},  // the first occurrence counts
      {R"({"area_id": "A"})", ""},                           // white space: no area
      {R"({"area_id":7})", ""},
      {R"({"area_id":"unterminated)", ""},
      {R"({"x":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AreaOf(c.payload), c.area) << c.payload;
  EXPECT_EQ(NetworkOf(R"({"network_id":"N1"})"), "N1");
}

logging::Logger Quiet() {
  logging::Options o;
  o.level = logging::Level::kError;
  return logging::Logger(o);
}

// A changed account loses its connections, and only its own; one not yet up is
// marked so that it closes as soon as its handshake completes.
TEST(Hub, CloseUserEndsOnlyThatAccountsConnections) {
  bus::Noop mb;
  Hub hub(mb, nullptr, 0, 0, Quiet());
  auto a1 = hub.AddDetached("u1", "viewer");
  auto a2 = hub.AddDetached("u1", "admin");
  auto b = hub.AddDetached("u2", "viewer");
  int closed = 0;
  a1->close = [&] { ++closed; };
  b->close = [&] { ++closed; };
  EXPECT_EQ(hub.CloseUser("u1"), 2u);
  EXPECT_EQ(closed, 1);  // a2 has no connection yet
  EXPECT_TRUE(a1->ended_by_hub);
  EXPECT_TRUE(a2->ended_by_hub);
  EXPECT_FALSE(b->ended_by_hub);
  EXPECT_EQ(hub.CloseUser("nobody"), 0u);
  EXPECT_EQ(closed, 1);
}

// The refusals of the websocket route are the API's JSON error answers: a request
// without the upgrade (a plain GET), one from an origin that is not allowed, and one
// past the connection limit.
TEST(Hub, RefusesInTheAPIsErrorForm) {
  bus::Noop mb;
  struct Case {
    const char* what;
    int max_clients;
    std::vector<std::pair<const char*, const char*>> headers;
    int status;
    const char* message;
  } cases[] = {
      {"no upgrade", 10, {{"Host", "lantix.example.test"}}, 400, "websocket: the client is not using the websocket protocol"},
      {"another origin", 10,
       {{"Host", "lantix.example.test"}, {"Origin", "https://elsewhere.example.test"}, {"Upgrade", "websocket"}},
       403,
       "websocket: request origin not allowed"},
      {"no room", 1, {{"Host", "lantix.example.test"}, {"Upgrade", "websocket"}}, 503, "too many WebSocket connections"},
  };
  for (const auto& c : cases) {
    Hub hub(mb, nullptr, c.max_clients, 10, Quiet());
    hub.AddDetached("u2", "viewer");  // another account's connection
    httpd::Request req;
    req.method = "GET";
    for (const auto& [name, value] : c.headers) req.headers.Add(name, value);
    httpd::Response res;
    hub.HandleWebSocket(req, res, "u1", "operator");
    EXPECT_EQ(res.Status(), c.status) << c.what;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.what;
    EXPECT_FALSE(res.upgrade) << c.what;
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(body["error"]["message"], c.message) << c.what << ": " << res.body;
  }
}

TEST(Hub, FanOutFiltersAndGaps) {
  bus::Noop mb;
  Hub hub(mb, nullptr, 0, 0, Quiet());
  auto all = hub.AddDetached("u1", "viewer");
  auto a_only = hub.AddDetached("u2", "viewer");
  a_only->subscribed = true;
  a_only->area_ids = {"A"};
  auto none = hub.AddDetached("u3", "viewer");
  none->subscribed = true;
  auto l2 = hub.AddDetached("u4", "admin");
  l2->l2_network_id = "N";
  l2->want_logs = true;

  hub.Broadcast(R"({"area_id":"A","n":1})", Hub::Filter::kArea);
  hub.Broadcast(R"({"area_id":"B","n":2})", Hub::Filter::kArea);
  hub.Broadcast(R"({"n":3})", Hub::Filter::kArea);
  hub.Broadcast(R"({"network_id":"M","n":4})", Hub::Filter::kL2);
  hub.Broadcast(R"({"network_id":"N","n":5})", Hub::Filter::kL2);
  hub.HandleLog(R"({"type":"log","timestamp":"t","level":"info","service":"engine","message":"m"})");
  hub.HandleLog("not json");
  auto drain = [](const std::shared_ptr<Client>& c) {
    std::vector<std::string> got;
    while (auto m = c->Take()) got.push_back(*m);
    return got;
  };
  EXPECT_EQ(drain(all).size(), 5u);
  EXPECT_EQ(drain(a_only).size(), 4u);  // 1, 3 and both layer-2 diffs (no network chosen)
  EXPECT_EQ(drain(none).size(), 3u);    // 3 and the layer-2 diffs
  auto got = drain(l2);
  ASSERT_EQ(got.size(), 5u);  // 1, 2, 3, 5 and the log line; not network M
  EXPECT_NE(got.back().find("\"service\":\"engine\""), std::string::npos);
  EXPECT_EQ(hub.Logs().Recent(0, "", "", "").count, 1u);

  // 600 messages to a client nobody drains: 512 queued, 88 dropped and counted.
  for (int i = 0; i < 600; ++i) hub.Broadcast(R"({"n":0})", Hub::Filter::kAll);
  EXPECT_EQ(all->Queued(), kSendQueue);
  EXPECT_TRUE(all->gap.load());
  EXPECT_EQ(all->gap_count.load(), 600u - kSendQueue);
}

TEST(Hub, LogRing) {
  LogBuffer ring;
  EXPECT_EQ(ring.Recent(200, "", "", "").count, 0u);
  const char* levels[] = {"debug", "info", "warn", "error", "verbose"};
  for (size_t i = 0; i < kLogRing + 1; ++i) {
    bus::LogEntry e;
    e.Level = levels[i % 5];
    e.Service = i % 2 ? "engine" : "api";
    e.Message = i % 7 == 0 ? "Collector TIMEOUT " + std::to_string(i) : "line " + std::to_string(i);
    ring.Add(std::move(e));
  }
  auto all = ring.Recent(0, "", "", "");
  EXPECT_EQ(all.count, kLogRing);
  ASSERT_EQ(all.lines.size(), kLogRing);
  EXPECT_EQ(all.lines.front().Message, "line 50000");  // newest first
  EXPECT_EQ(all.lines.back().Message, "line 1");       // line 0 was overwritten
  auto warn = ring.Recent(10, "warn", "", "");
  ASSERT_EQ(warn.lines.size(), 10u);
  for (const auto& l : warn.lines) EXPECT_TRUE(l.Level == "warn" || l.Level == "error") << l.Level;
  auto verbose = ring.Recent(5, "verbose", "", "");
  std::set<std::string> seen;
  for (const auto& l : verbose.lines) seen.insert(l.Level);
  EXPECT_EQ(seen.size(), 5u);  // an unknown level passes every line
  auto search = ring.Recent(3, "", "engine", "timeout");
  ASSERT_EQ(search.lines.size(), 3u);
  for (const auto& l : search.lines) {
    EXPECT_EQ(l.Service, "engine");
    EXPECT_NE(l.Message.find("TIMEOUT"), std::string::npos);
  }
}

}  // namespace
}  // namespace lantix::api::wshub
