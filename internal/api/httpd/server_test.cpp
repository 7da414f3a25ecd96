#include "internal/api/httpd/server.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/upgrade.h"
#include "internal/base/charge_thread.h"
#include "internal/testutil/loopback_conn.h"
#include "internal/testutil/testutil.h"

namespace lantix::api::httpd {
namespace {

std::string Curl(const std::string& args) { return testutil::CommandOutput("curl -s " + args + " 2>&1"); }

// Waits until `pred` holds, at most `within`.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Listener, ServesOnWorkersAndKeepsConnections) {
  std::atomic<int> calls{0};
  static const Endpoint kEcho = {.holds = kStoreRead, .summary = "echo", .params = {{.name = "a", .description = "echoed"}}};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    calls++;
    res.status = 200;
    res.headers.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " q=" + Input(req, kEcho).Query("a").value_or("-") + " ip=" + req.ClientIP() +
               " body=" + std::to_string(req.body.size()) + (req.body_too_large ? " too-large" : "");
  }, ServerOptions{.workers = 2, .admit = [](Request& req) -> Admission {
        if (req.path == "/refused") return {.read_body = false};
        return {.body_limit = req.path == "/small" ? 10 : kDefaultBodyLimit};
      }});
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  EXPECT_EQ(Curl(base + "/a%20b?a=x+y"), "GET /a b q=x y ip=127.0.0.1 body=0");
  EXPECT_EQ(Curl("-d 0123456789 " + base + "/small"), "POST /small q=- ip=127.0.0.1 body=10");
  EXPECT_EQ(Curl("-d 0123456789A " + base + "/small"), "POST /small q=- ip=127.0.0.1 body=0 too-large");
  // Two requests on one connection.
  std::string two = Curl("-w '|%{num_connects}' " + base + "/one " + base + "/two");
  EXPECT_EQ(two, "GET /one q=- ip=127.0.0.1 body=0|1GET /two q=- ip=127.0.0.1 body=0|0");
  // A request judged without its body: the body is left unread and the connection
  // is not reused; without a body the connection stays open.
  EXPECT_EQ(Curl("-d 0123456789 -w '|%{num_connects}' " + base + "/refused " + base + "/two"),
            "POST /refused q=- ip=127.0.0.1 body=0|1POST /two q=- ip=127.0.0.1 body=10|1");
  EXPECT_EQ(Curl("-w '|%{num_connects}' " + base + "/refused " + base + "/two"),
            "GET /refused q=- ip=127.0.0.1 body=0|1GET /two q=- ip=127.0.0.1 body=0|0");
  // HEAD gets the headers without the body.
  EXPECT_EQ(Curl("-I -o /dev/null -w '%{http_code} %{size_download}' " + base + "/h"), "200 0");
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(1)));
}

TEST(Listener, ShutdownWaitsForRequestsInFlight) {
  std::atomic<bool> started{false};
  auto srv = Listen("127.0.0.1:0", [&](Request&, Response& res) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    res.status = 200;
    res.body = "late";
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/slow";
  std::string answer;
  std::thread client([&] { answer = Curl("--max-time 20 " + url); });
  // Shut down only once the request is in the handler.
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(started.load());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  client.join();
  EXPECT_EQ(answer, "late");
  // Nothing listens any more.
  EXPECT_NE(Curl("-o /dev/null -w '%{http_code}' " + url), "200");
}

// A streamed answer goes out chunked as it is made; one that ends early ends without
// its last chunk, so the client reports an incomplete transfer (curl exit 18).
TEST(Listener, StreamsBodiesAndEndsCutOffOnesIncomplete) {
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    res.status = 200;
    res.headers.Set("Content-Type", "text/plain");
    bool cut = req.path == "/cut";
    res.stream = [cut](BodyWriter& w) {
      for (int i = 0; i < 3; ++i)
        if (!w.Write("part" + std::to_string(i) + ";")) return false;
      return !cut;
    };
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  EXPECT_EQ(Curl("-D - " + base + "/whole -o /dev/null | grep -ci 'transfer-encoding: chunked'"), "1\n");
  EXPECT_EQ(Curl(base + "/whole; echo \" rc=$?\""), "part0;part1;part2; rc=0\n");
  EXPECT_EQ(Curl(base + "/cut; echo \" rc=$?\""), "part0;part1;part2; rc=18\n");
  // The connection of a whole answer is kept for the next request.
  EXPECT_EQ(Curl("-o /dev/null -o /dev/null -w '%{num_connects}' " + base + "/whole " + base + "/whole"), "10");
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(1)));
}

// A spooled body is written to a file of the route's directory as it arrives and is
// refused as soon as it passes the limit, leaving no file behind.
TEST(Listener, SpoolsBodiesToDiskUnderTheLimit) {
  std::string dir = ::testing::TempDir() + "/spool-" + std::to_string(getpid());
  std::atomic<int64_t> seen{-1};
  std::string seen_path;
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    res.status = 200;
    if (req.body_too_large) {
      res.status = 413;
    } else if (!req.body_spool_error.empty()) {
      res.body = req.body_spool_error;
    } else if (req.body_file) {
      seen = req.body_file->Size();
      seen_path = req.body_file->Path();
      res.body = std::to_string(req.body.size());
    }
  }, ServerOptions{.admit = [&](Request&) -> Admission { return {.body_limit = 100000, .spool_dir = dir}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  std::string file = dir + "-in";
  {
    std::ofstream(file) << std::string(90000, 'a');
  }
  EXPECT_EQ(Curl("--data-binary @" + file + " " + base + "/up"), "0");
  EXPECT_EQ(seen.load(), 90000);
  // Gone with the request, which its worker lets go of once the answer is handed on.
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(seen_path); }, std::chrono::seconds(5)));
  {
    std::ofstream(file) << std::string(5 << 20, 'a');
  }
  // Chunked, at a limited rate: refused at the limit, long before the end.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --limit-rate 1M --data-binary @" +
                 file + " " + base + "/up"),
            "413");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(1)));
  std::filesystem::remove_all(dir);
  std::remove(file.c_str());
}

using testutil::ConnectLoopbackFrom;
using testutil::ReadUntilEnded;
using testutil::SendAll;

// The connections of one address are bounded as they are accepted: past the bound a
// connection ends before anything is read, others' connections are served, and every
// way a connection can end gives its place back.
TEST(Listener, BoundsTheConnectionsOfOneAddress) {
  constexpr int kBound = 3;
  std::mutex mu;
  std::vector<std::shared_ptr<UpgradeConn>> taken;  // the "websockets"
  auto unbounded = AddressSet::Parse({"127.0.0.9"});
  ASSERT_TRUE(unbounded);
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/take") {
      res.upgrade = [&](std::shared_ptr<UpgradeConn> c) {
        std::lock_guard lock(mu);
        taken.push_back(std::move(c));
      };
      return;
    }
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.read_header_timeout = std::chrono::seconds(2), .max_connections_per_address = kBound,
                   .unbounded = *unbounded});
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->Start();
  uint16_t port = (*srv)->Port();

  // Opens connections from `from` until one is ended at once; how many stayed. The
  // places of connections just ended are given back a moment later: a refusal while
  // fewer than `want` are held is tried again for a while.
  std::vector<int> held;
  auto fill = [&](const std::string& from, int want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      bool refused = false;
      while (!refused && static_cast<int>(held.size()) <= want) {
        int fd = ConnectLoopbackFrom(from, port);
        if (fd < 0) break;
        // A held connection is left waiting for its header; a refused one ends at once.
        if (!ReadUntilEnded(fd, std::chrono::milliseconds(100)).second) {
          held.push_back(fd);
          continue;
        }
        ::close(fd);
        refused = true;
      }
      // On a loaded machine "at once" can take longer than the wait above: one that
      // ends within the next half second was refused too (a held one waits two
      // seconds for its header).
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::erase_if(held, [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        ::close(fd);
        return true;
      });
      if (static_cast<int>(held.size()) >= want || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return static_cast<int>(held.size());
  };
  auto release = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
  };

  ASSERT_EQ(fill("127.0.0.2", kBound), kBound);
  // Another address is served while the first one is at its bound.
  EXPECT_EQ(testutil::GetStatusFrom("127.0.0.3", port, "/h", std::chrono::seconds(5)), 200);
  // A held connection is served.
  ASSERT_TRUE(SendAll(held[0], "GET /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    pollfd p{held[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[512];
    ssize_t n = ::recv(held[0], buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("200 OK"), std::string::npos);
  }
  // The trusted proxy is not bounded.
  {
    std::vector<int> proxy;
    for (int i = 0; i < kBound + 3; ++i) {
      int fd = ConnectLoopbackFrom("127.0.0.9", port);
      ASSERT_GE(fd, 0);
      EXPECT_FALSE(ReadUntilEnded(fd, std::chrono::milliseconds(100)).second) << "proxy connection " << i << " ended";
      proxy.push_back(fd);
    }
    for (int fd : proxy) ::close(fd);
  }
  release();

  // Each way of ending, applied to a full set of connections: afterwards the address
  // holds its whole bound again.
  struct Ending {
    const char* name;
    std::function<void(int fd)> end;
  };
  const std::vector<Ending> endings = {
      {"closed by the client", [](int fd) { ::close(fd); }},
      {"answered with Connection: close",
       [](int fd) {
         SendAll(fd, "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         ReadUntilEnded(fd, std::chrono::seconds(5));
         ::close(fd);
       }},
      {"a request that does not parse",
       [](int fd) {
         SendAll(fd, "NOT HTTP\r\n\r\n");
         ReadUntilEnded(fd, std::chrono::seconds(5));
         ::close(fd);
       }},
      {"the header timeout",
       [](int fd) {
         ReadUntilEnded(fd, std::chrono::seconds(5));
         ::close(fd);
       }},
      {"a taken-over connection, then let go",
       [&](int fd) {
         size_t before;
         {
           std::lock_guard lock(mu);
           before = taken.size();
         }
         SendAll(fd, "GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
         for (int i = 0; i < 500; ++i) {
           {
             std::lock_guard lock(mu);
             if (taken.size() > before) break;
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         ::close(fd);
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(fill("127.0.0.4", kBound), kBound);
    for (int fd : held) e.end(fd);
    held.clear();
    if (std::string(e.name).starts_with("a taken-over")) {
      // While the taker keeps them, they still count.
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(taken.size(), static_cast<size_t>(kBound));
      }
      EXPECT_EQ(fill("127.0.0.4", kBound), 0);
      release();
      std::lock_guard lock(mu);
      taken.clear();
    }
    EXPECT_EQ(fill("127.0.0.4", kBound), kBound);
    release();
  }
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(1)));
}

TEST(Listener, RefusesBadAddresses) {
  for (const char* bad : {"nope", "127.0.0.1:99999", "::1:80"}) {
    auto srv = Listen(bad, [](Request&, Response&) {});
    EXPECT_FALSE(srv) << bad;
  }
}

// A raw connection to the listener that sends `request` and then reads nothing (its
// buffers, a few MB on loopback, fill and the listener's writes stop).
int SendUnread(uint16_t port, const std::string& request) {
  int fd = testutil::ConnectLoopbackFrom("127.0.0.1", port);
  if (fd < 0) return -1;
  if (!testutil::SendAll(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST(Listener, EachKindHoldsAtMostItsShareAndTheLaneStaysFree) {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path != "/health") {
      running++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
      running--;
    }
    res.status = 200;
    res.body = "ok " + req.path;
  }, ServerOptions{.workers = 4, .queue_limit = 1, .lane_workers = 1, .store_workers = 2, .heavy_workers = 1,
                   .heavy_wait = std::chrono::milliseconds(300), .admit = [](Request& req) -> Admission {
        if (req.path == "/health") return {.kind = WorkKind::kLane};
        if (req.path == "/heavy") return {.kind = WorkKind::kHeavy};
        return {.reads_only = true};
      }});
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  // Two ordinary requests hold their share, a third waits in their line.
  std::vector<std::string> answers(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { answers[i] = Curl("--max-time 20 " + base + "/store"); });
  EXPECT_TRUE(WaitFor([&] { return running.load() == 2; }, std::chrono::seconds(5)));
  int third = SendUnread((*srv)->Port(), "GET /store HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_GE(third, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The line is full: the fourth is refused at once, with when to come again.
  std::string refused = Curl("-i --max-time 5 " + base + "/store");
  EXPECT_NE(refused.find("HTTP/1.1 503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 2"), std::string::npos) << refused;
  // Heavy work takes a worker the ordinary ones may not; a second heavy request
  // waits for its one worker only briefly.
  clients.emplace_back([&] { answers[3] = Curl("--max-time 20 " + base + "/heavy"); });
  EXPECT_TRUE(WaitFor([&] { return running.load() == 3; }, std::chrono::seconds(5)));
  auto t0 = std::chrono::steady_clock::now();
  std::string heavy = Curl("-i --max-time 5 " + base + "/heavy");
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(heavy.find("HTTP/1.1 503"), std::string::npos) << heavy;
  EXPECT_NE(heavy.find("Retry-After: 2"), std::string::npos) << heavy;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // The lane answers while every other worker is held.
  EXPECT_EQ(Curl("--max-time 2 " + base + "/health"), "ok /health");
  release = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(answers[0], "ok /store");
  EXPECT_EQ(answers[1], "ok /store");
  auto [waited_answer, ended] = testutil::ReadUntilEnded(third, std::chrono::seconds(5));
  ::close(third);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(waited_answer.starts_with("HTTP/1.1 200") && waited_answer.ends_with("ok /store")) << waited_answer;
  EXPECT_EQ(answers[3], "ok /heavy");
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, HeavyWorkRunsWithinItsBudget) {
  std::atomic<int> running{0}, most{0};
  auto srv = Listen("127.0.0.1:0", [&](Request&, Response& res) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    running--;
    res.status = 200;
    res.body = "done";
  }, ServerOptions{.workers = 8, .heavy_workers = 8, .heavy_budget = 300, .heavy_estimate = 100,
                   .heavy_wait = std::chrono::seconds(10), .heavy_queue_limit = 16,
                   .admit = [](Request&) -> Admission { return {.kind = WorkKind::kHeavy}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/x";
  std::vector<std::string> answers(9);
  std::vector<std::thread> clients;
  for (int i = 0; i < 9; ++i) clients.emplace_back([&, i] { answers[i] = Curl("--max-time 20 " + url); });
  for (auto& c : clients) c.join();
  // Eight workers may run heavy work, but only three estimates fit the budget.
  EXPECT_EQ(most.load(), 3);
  for (const auto& a : answers) EXPECT_EQ(a, "done");
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, ARequestIsCancelledWhenItsClientGoes) {
  std::atomic<bool> ended{false};
  std::atomic<int> code{-1};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    // A handler that waits as a store statement would, until its context ends.
    req.ctx.SleepFor(std::chrono::seconds(20));
    auto st = req.ctx.Err();
    code = st ? -1 : static_cast<int>(st.error().code());
    ended = true;
    res.status = 200;
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  int fd = SendUnread((*srv)->Port(), Get("/wait"));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended.load());
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, std::chrono::seconds(2)));
  EXPECT_EQ(code.load(), static_cast<int>(Code::kCanceled));
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, ARequestEndsAtItsDeadline) {
  std::atomic<bool> ended{false};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    auto t0 = std::chrono::steady_clock::now();
    req.ctx.SleepFor(std::chrono::seconds(20));
    ended = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2) && req.ctx.Done();
    res.status = 200;
    res.body = "ended";
  }, ServerOptions{.admit = [](Request&) -> Admission { return {.deadline = std::chrono::milliseconds(300)}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  EXPECT_EQ(Curl("--max-time 5 http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/x"), "ended");
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, AStalledWriteEndsItsConnectionAndGivesBackWorkerAndAnswer) {
  std::atomic<int> streamed{0};
  std::atomic<bool> stream_ended{false};
  const std::string big(24 << 20, 'x');
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    res.status = 200;
    if (req.path == "/stream") {
      res.stream = [&](BodyWriter& w) {
        std::string chunk(64 << 10, 'y');
        bool ok = true;
        for (int i = 0; i < 1024 && ok; ++i) {
          ok = w.Write(chunk);
          if (ok) streamed++;
        }
        stream_ended = true;
        return ok;
      };
      return;
    }
    res.body = req.path == "/big" ? big : "small";
  }, ServerOptions{.workers = 2, .unsent_budget = 40 << 20, .stall_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // A stream nobody reads holds its worker only until the stall timeout.
  int fd = SendUnread(port, Get("/stream"));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitFor([&] { return stream_ended.load(); }, std::chrono::seconds(4)));
  EXPECT_LT(streamed.load(), 1024);
  EXPECT_TRUE(testutil::ReadUntilEnded(fd, std::chrono::seconds(5)).second);
  ::close(fd);
  // One whole answer waiting for its reader fits the budget of unsent bytes; a second
  // does not and is refused instead of held.
  int first = SendUnread(port, Get("/big"));
  ASSERT_GE(first, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string second = Curl("-i --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/big");
  EXPECT_NE(second.find("HTTP/1.1 503"), std::string::npos) << second.substr(0, 300);
  EXPECT_NE(second.find("Retry-After"), std::string::npos) << second.substr(0, 300);
  EXPECT_EQ(Curl("--max-time 5 http://127.0.0.1:" + std::to_string(port) + "/small"), "small");
  // The unread one is closed at the stall timeout, which gives its bytes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(testutil::ReadUntilEnded(first, std::chrono::seconds(5)).second);
  ::close(first);
  std::string again = Curl("-o /dev/null -w '%{http_code} %{size_download}' --max-time 10 http://127.0.0.1:" +
                           std::to_string(port) + "/big");
  EXPECT_EQ(again, "200 " + std::to_string(big.size()));
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, ARequestWhoseClientLeftWhileItWaitedIsNotRun) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    calls++;
    if (req.path == "/hold") WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.workers = 2, .store_workers = 1});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  int holder = SendUnread(port, Get("/hold"));
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 1; }, std::chrono::seconds(5)));
  // Waits behind the held one; its client gives up.
  int waiter = SendUnread(port, Get("/waiting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(waiter);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  release = true;
  ::close(holder);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/after";
  EXPECT_EQ(Curl("--max-time 5 " + url), "ok");
  // The held one and the one after it ran; the abandoned one never did.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

TEST(Listener, AnAnswerLargerThanTheUnsentBudgetGoesOutWhenNoOtherIsHeld) {
  const std::string big(3 << 20, 'd');
  auto srv = Listen("127.0.0.1:0", [&](Request&, Response& res) {
    res.status = 200;
    res.body = big;
  }, ServerOptions{.unsent_budget = 1000000});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/big";
  // One after the other: each is the only answer held.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Curl("--max-time 10 -o /dev/null -w '%{http_code} %{size_download}' " + url),
              "200 " + std::to_string(big.size()));
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// An upload whose body does not fit beside the bodies in flight is refused on its
// header alone: the answer comes before any of the body is sent, a client that waits
// for "100 Continue" is never told to send it, and the connection ends after the
// answer. Once the held body is gone the same upload is told to go on and is read.
TEST(Listener, AnUploadPastTheBodiesBudgetIsRefusedBeforeItsBodyIsRead) {
  std::atomic<int> ran{0};
  std::atomic<size_t> body_seen{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    ran++;
    body_seen = req.body.size();
    res.status = 200;
    res.body = "ran";
  }, ServerOptions{.workers = 4, .heavy_workers = 1, .body_budget = 1000000,
                   .admit = [](Request&) -> Admission { return {.kind = WorkKind::kHeavy}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // 600,000 bytes of a body in flight.
  int holder = SendUnread(port, "POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n" +
                                    std::string(600000, 'h'));
  ASSERT_GE(holder, 0);
  const std::string header = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 500000\r\n";
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect.empty() ? "without Expect" : "with Expect: 100-continue");
    std::string got;
    bool ended = false;
    // Until the holder's bytes have all been read, there may still be room.
    ASSERT_TRUE(WaitFor([&] {
      int fd = SendUnread(port, header + expect + "\r\n");
      if (fd < 0) return false;
      std::tie(got, ended) = testutil::ReadUntilEnded(fd, std::chrono::seconds(1));
      ::close(fd);
      return got.rfind("HTTP/1.1 503", 0) == 0;
    }, std::chrono::seconds(10))) << got;
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("Retry-After: 2"), std::string::npos) << got;
  }
  EXPECT_EQ(ran.load(), 0);
  ::close(holder);
  // With room, a client that waits for "100 Continue" is told it and its body read.
  const std::string body(500000, 'u');
  const std::string file = testutil::ScratchDir() + "/upload-" + std::to_string(::getpid());
  std::ofstream(file, std::ios::binary) << body;
  std::string answer;
  EXPECT_TRUE(WaitFor([&] {
    answer = Curl("--max-time 10 -H 'Expect: 100-continue' --expect100-timeout 8 --data-binary @" + file +
                  " -w '|%{time_total}' http://127.0.0.1:" + std::to_string(port) + "/upload");
    return answer.substr(0, 4) == "ran|";
  }, std::chrono::seconds(5))) << answer;
  std::filesystem::remove(file);
  ASSERT_EQ(answer.substr(0, 4), "ran|") << answer;
  EXPECT_LT(std::stod(answer.substr(4)), 4.0) << "curl waited for a 100 Continue that never came";
  EXPECT_EQ(body_seen.load(), body.size());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// A heavy upload takes its worker only once its body is in: while one is being sent,
// slowly, the only heavy worker runs another request; a body slower than the floor
// ends its connection unanswered, and its request never runs.
TEST(Listener, AHeavyUploadTakesItsWorkerOnlyOnceItsBodyIsIn) {
  std::atomic<int> ran{0};
  std::atomic<size_t> body_seen{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    ran++;
    if (req.path == "/up") body_seen = req.body.size();
    res.status = 200;
    res.body = "ran " + req.path;
  }, ServerOptions{.workers = 4, .heavy_workers = 1, .heavy_wait = std::chrono::milliseconds(300),
                   .heavy_queue_limit = 1, .body_min_rate = 1000,
                   .admit = [](Request&) -> Admission { return {.kind = WorkKind::kHeavy}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // 60,000 bytes at once: a minute of the floor's allowance.
  int up = SendUnread(port, "POST /up HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" +
                                std::string(60000, 'u'));
  ASSERT_GE(up, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Curl("--max-time 5 http://127.0.0.1:" + std::to_string(port) + "/other"), "ran /other");
  char c;
  errno = 0;
  EXPECT_EQ(::recv(up, &c, 1, MSG_DONTWAIT), -1) << "the upload was answered before its body was in";
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(testutil::SendAll(up, std::string(40000, 'u')));
  auto [got, ended] = testutil::ReadUntilEnded(up, std::chrono::seconds(5));
  ::close(up);
  EXPECT_NE(got.find("ran /up"), std::string::npos) << got;
  EXPECT_EQ(body_seen.load(), 100000u);
  // Ten bytes and no more: ended by the floor, without an answer.
  int before = ran.load();
  int trickle = SendUnread(port, "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n0123456789");
  ASSERT_GE(trickle, 0);
  auto [slow, slow_ended] = testutil::ReadUntilEnded(trickle, std::chrono::seconds(30));
  ::close(trickle);
  EXPECT_TRUE(slow_ended);
  EXPECT_TRUE(slow.empty()) << slow;
  EXPECT_EQ(ran.load(), before);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// A client that sends a byte more (the start of a next request) and closes is gone;
// one that sends a whole next request and waits is served both, in order.
TEST(Listener, AClientIsGoneAtTheEndOfItsStreamBehindPipelinedBytes) {
  std::atomic<int> cancelled{0}, served{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/wait") {
      req.ctx.SleepFor(std::chrono::seconds(20));
      if (req.ctx.Done()) cancelled++;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    served++;
    res.status = 200;
    res.body = req.path;
  });
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // The last: more than is kept of pipelined bytes, whose rest is dropped so that the
  // end of the stream behind it is still seen.
  for (const std::string& more : {std::string("G"), std::string("GET /next HTTP/1.1\r\n"), std::string("\r\n\r\n"),
                                 std::string(320 * 1024, 'G')}) {
    SCOPED_TRACE(more.substr(0, 40));
    int before = cancelled.load();
    int fd = SendUnread(port, Get("/wait"));
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(testutil::SendAll(fd, more));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return cancelled.load() == before + 1; }, std::chrono::seconds(2)));
  }
  // Pipelined: the second request, read while the first ran, is kept and answered.
  int fd = SendUnread(port, Get("/one") + Get("/two"));
  ASSERT_GE(fd, 0);
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find("/two") == std::string::npos && std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  EXPECT_NE(got.find("/one"), std::string::npos) << got;
  EXPECT_LT(got.find("/one"), got.find("/two")) << got;
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// Requests that may write hold at most their share of the store workers: with that
// many held, reads still run.
TEST(Listener, WritesHoldAtMostTheirShareOfTheStoreWorkers) {
  std::atomic<bool> release{false};
  std::atomic<int> writes{0}, reads{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.method == "PUT") {
      writes++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    } else {
      reads++;
    }
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.workers = 8, .store_workers = 4, .write_workers = 2,
                   .admit = [](Request& req) -> Admission { return {.reads_only = req.method == "GET"}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  std::vector<int> held;
  for (int i = 0; i < 6; ++i) held.push_back(SendUnread(port, "PUT /w HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return writes.load() == 2; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(writes.load(), 2);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl("--max-time 2 " + url), "ok");
  release = true;
  // The ones in the writes' line run once the held ones end.
  EXPECT_TRUE(WaitFor([&] { return writes.load() == 6; }, std::chrono::seconds(5)));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// One caller holds at most its part of a kind's workers and waits in a line of its
// own; past that line it is told to slow down, while another caller is served.
TEST(Listener, OneCallerHoldsItsPartWhileAnotherIsServed) {
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.Header("X-Caller") == "a") {
      held++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    }
    res.status = 200;
    res.body = "ok " + std::string(req.Header("X-Caller"));
  }, ServerOptions{.workers = 8, .store_workers = 4, .caller_share = 50, .caller_queue_limit = 1,
                   .admit = [](Request& req) -> Admission {
                     return {.reads_only = true, .caller = std::string(req.Header("X-Caller"))};
                   }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  const std::string a = "GET /r HTTP/1.1\r\nHost: t\r\nX-Caller: a\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) fds.push_back(SendUnread(port, a));
  ASSERT_TRUE(WaitFor([&] { return held.load() == 2; }, std::chrono::seconds(5)));
  fds.push_back(SendUnread(port, a));  // waits in its caller's line
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r";
  // The caller's line is full: 429, whatever the two workers the kind has free.
  std::string refused;
  ASSERT_TRUE(WaitFor([&] {
    refused = Curl("-i --max-time 5 -H 'X-Caller: a' " + url);
    return refused.find("HTTP/1.1 429") != std::string::npos;
  }, std::chrono::seconds(5))) << refused;
  EXPECT_NE(refused.find("Retry-After: 2"), std::string::npos) << refused;
  // Another caller is answered while the first one's are still held.
  EXPECT_EQ(Curl("--max-time 5 -H 'X-Caller: b' " + url), "ok b");
  EXPECT_EQ(held.load(), 2);
  EXPECT_FALSE(release.load());
  release = true;
  for (int fd : fds) {
    auto [answer, ended] = testutil::ReadUntilEnded(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with("ok a")) << answer;
  }
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// A request that waited in its line past the queue wait is refused with when to come
// again, instead of waiting as long as the line is.
TEST(Listener, ARequestThatWaitedPastTheQueueWaitIsRefused) {
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/hold") {
      held++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    }
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.workers = 8, .store_workers = 1, .queue_wait = std::chrono::milliseconds(200),
                   .admit = [](Request&) -> Admission { return {.reads_only = true}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  int fd = SendUnread(port, "GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return held.load() == 1; }, std::chrono::seconds(5)));
  std::string refused = Curl("-i --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/r");
  EXPECT_NE(refused.find("HTTP/1.1 503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 2"), std::string::npos) << refused;
  EXPECT_FALSE(release.load());
  release = true;
  auto [answer, ended] = testutil::ReadUntilEnded(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// The wait in a line is timed without holding the connection: requests that ran give
// their connections (and their address's places) back at once, so that one address's
// requests one after another never meet its bound however long the queue wait.
TEST(Listener, ARequestThatRanGivesItsConnectionBackBeforeItsQueueWaitEnds) {
  auto srv = Listen("127.0.0.1:0", [](Request&, Response& res) {
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.workers = 8, .queue_wait = std::chrono::seconds(60),
                   .admit = [](Request&) -> Admission { return {.reads_only = true}; },
                   .max_connections_per_address = 4});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/r";
  int ok = 0;
  for (int i = 0; i < 24; ++i) ok += Curl("--max-time 5 -H 'Connection: close' " + url) == "ok";
  EXPECT_EQ(ok, 24);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// A request ended for memory answers what its ending says: a write that committed its
// success, a read or an uncommitted write 503, with Retry-After when it was ended for
// room and without when it alone passes the whole budget. The allocator of test
// programs counts nothing per thread: what the handlers expect stands for what they
// take, and is looked at the same way.
TEST(Listener, AWriteEndedForMemoryAfterItsCommitAnswersItsSuccess) {
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  auto handler = [&](Request& req, Response& res) {
    if (req.path == "/hold") {
      ExpectCharge(req.ctx, 200);
      holding++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
      res.status = 200;
      res.body = "held";
      return;
    }
    // "/commit/N": what it did stands (its transaction committed) before it grows to N
    // bytes; "/early/N": it grows before anything is done.
    const bool committed = req.path.starts_with("/commit/");
    ExpectCharge(req.ctx, std::stoll(req.path.substr(req.path.rfind('/') + 1)));
    if (!WaitFor([&] { return req.ctx.Done(); }, std::chrono::seconds(10))) {
      res.status = 299;  // never ended: the case fails on its status
      return;
    }
    if (committed) {
      res.status = 201;
      res.body = "made";
    } else {
      JSONError(res, 500, "canceled");
    }
  };
  struct Case {
    const char* what;
    std::string method, path;
    bool beside_another;  // an older request holds 200 bytes meanwhile
    std::string status;
    bool retry_after;
    std::string body;
  };
  const Case cases[] = {
      {"a write ended for room after its commit", "POST", "/commit/150", true, "201", false, "made"},
      {"a write ended for room before its commit", "POST", "/early/150", true, "503", true, "busy"},
      {"a read ended for room", "GET", "/early/150", true, "503", true, "busy"},
      {"a write alone past the budget after its commit", "POST", "/commit/1000", false, "201", false, "made"},
      {"a write alone past the budget before its commit", "POST", "/early/1000", false, "503", false,
       "api.heavy_memory_budget"},
      {"a read alone past the budget", "GET", "/early/1000", false, "503", false, "api.heavy_memory_budget"},
  };
  for (const Case& c : cases) {
    // A listener of its own: what the last requests held raises what the next ones
    // start with.
    auto srv = Listen("127.0.0.1:0", handler,
                      ServerOptions{.workers = 8, .heavy_workers = 4, .heavy_budget = 300, .heavy_estimate = 1,
                                    .heavy_wait = std::chrono::seconds(10), .admit = [](Request& req) -> Admission {
                                      return {.kind = WorkKind::kHeavy, .reads_only = req.method == "GET"};
                                    }});
    ASSERT_TRUE(srv);
    (*srv)->Start();
    std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
    std::thread older;
    release = false;
    holding = 0;
    if (c.beside_another) {
      older = std::thread([&] { Curl("--max-time 20 " + base + "/hold"); });
      ASSERT_TRUE(WaitFor([&] { return holding.load() == 1; }, std::chrono::seconds(5))) << c.what;
    }
    std::string answer = Curl("-i --max-time 20 -X " + c.method + " " + base + c.path);
    // The older one was never ended: it finishes once let go.
    release = true;
    if (older.joinable()) older.join();
    EXPECT_NE(answer.find("HTTP/1.1 " + c.status), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("Retry-After") != std::string::npos, c.retry_after) << c.what << ": " << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << c.what << ": " << answer;
    EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
  }
}

// At the bound of all connections the one idle longest is closed for a new one; an
// upgraded connection is never taken for idle.
TEST(Listener, AtTheConnectionBoundTheLongestIdleMakesRoom) {
  std::mutex mu;
  std::vector<std::shared_ptr<UpgradeConn>> upgraded;
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/ws") {
      res.upgrade = [&](std::shared_ptr<UpgradeConn> conn) {
        std::lock_guard lock(mu);
        upgraded.push_back(std::move(conn));
      };
      return;
    }
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.max_connections = 4});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  EXPECT_EQ((*srv)->MaxConnections(), 4);
  uint16_t port = (*srv)->Port();
  // The oldest connection is upgraded; then three wait for a request.
  int ws = SendUnread(port, Get("/ws"));
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(mu); return upgraded.size() == 1; }, std::chrono::seconds(3)));
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(testutil::ConnectLoopbackFrom("127.0.0.1", port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A fifth is served; the idle one waiting longest was closed for it.
  EXPECT_EQ(testutil::GetStatusFrom("127.0.0.2", port, "/x", std::chrono::seconds(3)), 200);
  auto [first, first_ended] = testutil::ReadUntilEnded(idle[0], std::chrono::seconds(2));
  EXPECT_TRUE(first_ended);
  EXPECT_TRUE(first.empty()) << first;
  char c;
  for (int fd : {ws, idle[1], idle[2]}) {
    errno = 0;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a connection other than the longest idle was closed";
    EXPECT_EQ(errno, EAGAIN);
  }
  for (int fd : idle) ::close(fd);
  ::close(ws);
  {
    std::lock_guard lock(mu);
    upgraded.clear();
  }
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// At the bound a connection without a whole request makes room too: one in the middle
// of its header, one whose body comes slower than the floor. A body that comes fast
// enough and a request being answered keep their places.
TEST(Listener, AtTheConnectionBoundAConnectionWithoutAWholeRequestMakesRoom) {
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/hold") {
      holding++;
      WaitFor([&] { return release.load(); }, std::chrono::seconds(20));
    }
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.body_min_rate = 1000, .max_connections = 4});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // Oldest first: a request being answered, a body with a minute of the floor's
  // allowance, a header half sent, a body of ten bytes.
  int answering = SendUnread(port, "GET /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return holding.load() == 1; }, std::chrono::seconds(3)));
  const std::string post = "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n";
  int fast = SendUnread(port, post + std::string(60000, 'f'));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int header = SendUnread(port, "GET /x HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int slow = SendUnread(port, post + "0123456789");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : {answering, fast, header, slow}) ASSERT_GE(fd, 0);
  // Two new connections are served and kept: the half header, then the slow body,
  // made room.
  std::vector<int> kept;
  for (int taken : {header, slow}) {
    int fd = SendUnread(port, Get("/x"));
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find("\r\n\r\nok") != std::string::npos;
    }, std::chrono::seconds(3))) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    auto [left, ended] = testutil::ReadUntilEnded(taken, std::chrono::seconds(3));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(left.empty()) << left;
  }
  char c;
  for (int fd : {answering, fast}) {
    errno = 0;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a request being answered or a body at the floor was taken";
    EXPECT_EQ(errno, EAGAIN);
  }
  release = true;
  auto [answer, answered] = testutil::ReadUntilEnded(answering, std::chrono::seconds(5));
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (int fd : {answering, fast, header, slow}) ::close(fd);
  for (int fd : kept) ::close(fd);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// Past nine tenths of the bound the header deadline is a quarter of the set one: a
// header begun on a crowded listener is ended before one begun earlier, while there
// was room.
TEST(Listener, ACrowdedListenerEndsSlowHeadersSooner) {
  auto srv = Listen("127.0.0.1:0", [&](Request&, Response& res) {
    res.status = 200;
    res.body = "ok";
  }, ServerOptions{.read_header_timeout = std::chrono::seconds(8), .max_connections = 10});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  const std::string half = "GET /x HTTP/1.1\r\nHo";
  int early = SendUnread(port, half);
  ASSERT_GE(early, 0);
  std::vector<int> fill;
  for (int i = 0; i < 8; ++i) fill.push_back(testutil::ConnectLoopbackFrom("127.0.0.1", port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int late = SendUnread(port, half);
  ASSERT_GE(late, 0);
  auto [got, ended] = testutil::ReadUntilEnded(late, std::chrono::seconds(20));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got.empty()) << got;
  // The header begun with room is still being waited for.
  char c;
  errno = 0;
  EXPECT_EQ(::recv(early, &c, 1, MSG_DONTWAIT), -1) << "the header begun with room was ended as soon";
  EXPECT_EQ(errno, EAGAIN);
  for (int fd : fill) ::close(fd);
  ::close(early);
  ::close(late);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// Past nine tenths of the bound a body arriving at or above the floor keeps the whole
// read limit: sent over twice the crowded quarter of it, it is read and answered.
TEST(Listener, ACrowdedListenerKeepsTheDeadlineOfABodyAboveTheFloor) {
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    res.status = 200;
    res.body = std::to_string(req.body.size());
  }, ServerOptions{.read_timeout = std::chrono::seconds(8), .body_min_rate = 100, .max_connections = 10});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  std::vector<int> fill;
  for (int i = 0; i < 8; ++i) fill.push_back(testutil::ConnectLoopbackFrom("127.0.0.1", port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr int kPieces = 40, kPiece = 40;  // 1,600 bytes at 400 a second: 4 s
  int up = SendUnread(port, "POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(kPieces * kPiece) +
                                "\r\n\r\n");
  ASSERT_GE(up, 0);
  const std::string piece(kPiece, 'x');
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_EQ(::send(up, piece.data(), piece.size(), MSG_NOSIGNAL), kPiece) << "cut after " << i << " pieces";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto [got, ended] = testutil::ReadUntilEnded(up, std::chrono::seconds(60));
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("1600"), std::string::npos) << got;
  for (int fd : fill) ::close(fd);
  ::close(up);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// Without the allocator's counters a heavy request's reservation is what it expects
// (ExpectCharge), when that is more than the estimate: the next waits for room.
TEST(Listener, AHeavyRequestHoldsWhatItExpectsWhenTheAllocatorCountsNothing) {
  std::atomic<int> running{0}, most{0};
  auto srv = Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    if (req.path == "/big") ExpectCharge(req.ctx, 250);
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    running--;
    res.status = 200;
    res.body = "done";
  }, ServerOptions{.workers = 8, .heavy_workers = 4, .heavy_budget = 300, .heavy_estimate = 100,
                   .heavy_wait = std::chrono::seconds(10), .heavy_queue_limit = 16,
                   .admit = [](Request&) -> Admission { return {.kind = WorkKind::kHeavy}; }});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  std::string big, small;
  std::thread first([&] { big = Curl("--max-time 20 " + base + "/big"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] { small = Curl("--max-time 20 " + base + "/small"); });
  first.join();
  second.join();
  EXPECT_EQ(big, "done");
  EXPECT_EQ(small, "done");
  if (::dlsym(RTLD_DEFAULT, "mallctl") == nullptr) {
    EXPECT_EQ(most.load(), 1);
  }
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

// A streamed answer whose client takes less than the floor of bytes a second is ended,
// its worker given back long before the write limit; a client that keeps up gets all.
TEST(Listener, AStreamReadTooSlowlyIsEnded) {
  std::atomic<int> ended_early{0}, finished{0};
  const std::string chunk(64 * 1024, 's');
  auto srv = Listen("127.0.0.1:0", [&](Request&, Response& res) {
    res.status = 200;
    res.stream = [&](BodyWriter& w) {
      for (int i = 0; i < 160; ++i) {  // 10 MB
        if (!w.Write(chunk)) {
          ended_early++;
          return false;
        }
      }
      finished++;
      return true;
    };
  }, ServerOptions{.stall_timeout = std::chrono::milliseconds(500), .stream_min_rate = 2 << 20});
  ASSERT_TRUE(srv);
  (*srv)->Start();
  uint16_t port = (*srv)->Port();
  // A reader that takes 4 KB every 20 ms (200 KB/s).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(testutil::SendAll(fd, Get("/slow")));
  std::atomic<bool> reading{true};
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    char buf[4096];
    while (reading) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The worker is given back within a few spans once the socket's buffers are full
  // (what they hold the reader still gets), not at the write limit.
  EXPECT_TRUE(WaitFor([&] { return ended_early.load() == 1; }, std::chrono::seconds(6))) << got << " bytes read";
  reading = false;
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  EXPECT_LT(got.load(), 160u * chunk.size());
  // A reader that keeps up gets the whole answer.
  EXPECT_EQ(Curl("--max-time 20 -o /dev/null -w '%{size_download}' http://127.0.0.1:" + std::to_string(port) + "/fast"),
            std::to_string(160 * chunk.size()));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE((*srv)->Shutdown(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace lantix::api::httpd
