#include "internal/api/httpd/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/upgrade.h"
#include "internal/testutil/loopback_conn.h"
#include "internal/testutil/testutil.h"

namespace lantix::api::httpd {
namespace {

std::string Curl(const std::string& args) { return testutil::CommandOutput("curl -s " + args + " 2>&1"); }

TEST(Listener, ServesOnWorkersAndKeepsConnections) {
  std::atomic<int> calls{0};
  static const Endpoint kEcho = {.summary = "echo", .params = {{.name = "a", .description = "echoed"}}};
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
  EXPECT_FALSE(std::filesystem::exists(seen_path));  // gone with the request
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

}  // namespace
}  // namespace lantix::api::httpd
