/*
 * Starts real servers on loopback ports and talks to them with blocking Beast and Asio clients.
 * RunningServer puts Run on a second thread and hands its final Status back through a future,
 * while Send and Get turn one exchange into a Reply that the tests compare. Port 0 in the listen
 * address lets the system pick a free port, so tests ask the server for the number before
 * connecting. Each Registry is local to its test and declared before the server that reads it, so
 * it outlives that server.
 */
#include "internal/metrics/listener.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace lantix::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The parts of a response that the tests compare; a header the server did not send leaves its
// string empty.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string allow;
};

// Writes one HTTP/1.1 request (the 11) and blocks until a whole response has been read; a
// transport error throws. The socket is left open, so a caller that passes keep_alive can send
// again on it.
Reply Send(tcp::socket& socket, http::verb method, const std::string& target, bool keep_alive) {
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(keep_alive);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return Reply{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body(),
               std::string(res[http::field::allow])};
}

// Opens a new connection for this one request and asks for it to be closed afterwards.
Reply Get(uint16_t port, const std::string& target, http::verb method = http::verb::get) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return Send(socket, method, target, false);
}

// A server on a loopback port, running on its own thread until Stop.
class RunningServer {
 public:
  // The lambda takes its own copy of ctx because the local one ends with the constructor while Run
  // is still using it. std::launch::async forces a separate thread; a deferred task would not
  // start serving until someone waited on it.
  explicit RunningServer(Registry& reg, MetricsServerOptions opts = {}) {
    auto s = NewMetricsServer("127.0.0.1:0", reg, opts);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    server_ = std::move(*s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx] { return server_->Run(ctx); });
  }
  ~RunningServer() { Stop(); }
  uint16_t Port() const { return server_->Port(); }
  // Cancels and returns how Run ended, or fails when it does not end promptly.
  Status Stop() {
    // get() leaves the future invalid, so the destructor's Stop after an explicit one returns Ok
    // without waiting again.
    if (!done_.valid()) return Ok();
    cancel_();
    if (done_.wait_for(5s) != std::future_status::ready) return Fail(Code::kInternal, "Run did not return");
    return done_.get();
  }

 private:
  std::unique_ptr<MetricsServer> server_;
  std::function<void()> cancel_;
  // Declared last and so destroyed first: a future from std::async waits for its task, which keeps
  // server_ alive until Run has returned.
  std::future<Status> done_;
};

TEST(Listener, ServesMetricsAndNothingElse) {
  Registry reg;
  auto c = NewCounter({"test_scrapes_total", "Scrapes."});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(reg.Register(*c).has_value());
  (*c)->Add(5);
  RunningServer srv(reg);
  const uint16_t port = srv.Port();
  ASSERT_NE(port, 0);

  Reply ok = Get(port, "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // Nothing changes the counter between the two readings, so the served body must equal a direct
  // exposition byte for byte.
  EXPECT_EQ(ok.body, reg.Expose());
  EXPECT_NE(ok.body.find("test_scrapes_total 5\n"), std::string::npos);

  // The query string plays no part in matching the path, whereas a trailing slash makes it a
  // different one. A wrong method on the right path gives 405 rather than 404, and must list the
  // allowed methods.
  struct Case {
    http::verb method;
    const char* target;
    int want;
  } cases[] = {
      {http::verb::get, "/metrics?debug=1", 200},
      {http::verb::get, "/other", 404},
      {http::verb::get, "/", 404},
      {http::verb::get, "/metrics/", 404},
      {http::verb::post, "/metrics", 405},
  };
  for (const auto& k : cases) {
    Reply r = Get(port, k.target, k.method);
    EXPECT_EQ(r.status, k.want) << k.target;
    if (k.want == 405) {
      EXPECT_EQ(r.allow, "GET, HEAD");
    }
  }
  ASSERT_TRUE(srv.Stop().has_value());

  // Once Run has returned nobody listens on the port any more.
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Both requests use one socket, so the second succeeds only if the server kept the connection open
// and built the text anew.
TEST(Listener, KeepAliveConnectionSeesFreshValues) {
  Registry reg;
  auto g = NewGauge({"test_level", "Level."});
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(reg.Register(*g).has_value());
  RunningServer srv(reg);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()));
  (*g)->Set(1);
  EXPECT_NE(Send(socket, http::verb::get, "/metrics", true).body.find("test_level 1\n"), std::string::npos);
  (*g)->Set(2);
  EXPECT_NE(Send(socket, http::verb::get, "/metrics", true).body.find("test_level 2\n"), std::string::npos);
}

// The request line is cut short, so the server can only wait. The 3s limit lies well above the
// 200ms option but below the 10s default, which shows that the option is honoured; eof means the
// connection was closed without an answer.
TEST(Listener, IdleConnectionIsClosedAfterTheReadTimeout) {
  Registry reg;
  RunningServer srv(reg, MetricsServerOptions{200ms, 1s});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()));
  asio::write(socket, asio::buffer(std::string("GET /metr")));  // and then nothing
  auto start = std::chrono::steady_clock::now();
  char byte;
  beast::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Input that cannot be parsed still gets an HTTP answer, not just a closed connection.
TEST(Listener, GarbageGetsBadRequest) {
  Registry reg;
  RunningServer srv(reg);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()));
  asio::write(socket, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400u);
}

// With the context already cancelled there is no later event to wake Run, so it has to notice the
// state on entry or this test hangs.
TEST(Listener, CancelBeforeRunReturnsAtOnce) {
  Registry reg;
  auto s = NewMetricsServer("127.0.0.1:0", reg);
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE((*s)->Run(ctx).has_value());
}

// A passed deadline counts as a normal end: Run returns Ok, not a timeout error.
TEST(Listener, DeadlineEndsRun) {
  Registry reg;
  auto s = NewMetricsServer("127.0.0.1:0", reg);
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Run(ctx).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Listener, TakenAddressNamesTheAddress) {
  asio::io_context io;
  // Holds the port, bound and listening, for the whole test, so the second bind must fail.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  Registry reg;
  auto s = NewMetricsServer(addr, reg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), Code::kUnavailable);
  EXPECT_NE(s.error().message().find("listen on metrics address \"" + addr + "\""), std::string::npos)
      << s.error().message();
}

TEST(Listener, MalformedAddresses) {
  Registry reg;
  // In turn: no colon, empty port, service name, port above 65535, IPv6 without brackets, unclosed
  // bracket, negative port. These give kInvalid, whereas a well-formed but taken address gives
  // kUnavailable.
  for (const char* addr : {"9090", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000", "::1:9090", "[::1:9090",
                           "localhost:-1"}) {
    auto s = NewMetricsServer(addr, reg);
    ASSERT_FALSE(s.has_value()) << addr;
    EXPECT_EQ(s.error().code(), Code::kInvalid) << addr;
    EXPECT_NE(s.error().message().find(std::string("\"") + addr + "\""), std::string::npos) << s.error().message();
  }
}

TEST(Listener, EveryInterfaceForm) {
  Registry reg;
  auto s = NewMetricsServer(":0", reg);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  uint16_t port = (*s)->Port();
  ASSERT_NE(port, 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // s is captured by reference and declared before done, so the server outlives the task even if
  // an assertion leaves the test early.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return (*s)->Run(ctx); });
  EXPECT_EQ(Get(port, "/metrics").status, 200);  // reached over 127.0.0.1
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

}  // namespace
}  // namespace lantix::metrics
