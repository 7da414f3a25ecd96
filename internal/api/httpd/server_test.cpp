#include "internal/api/httpd/server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/httpd/endpoint.h"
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

TEST(Listener, RefusesBadAddresses) {
  for (const char* bad : {"nope", "127.0.0.1:99999", "::1:80"}) {
    auto srv = Listen(bad, [](Request&, Response&) {});
    EXPECT_FALSE(srv) << bad;
  }
}

}  // namespace
}  // namespace lantix::api::httpd
