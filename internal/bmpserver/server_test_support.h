// Shared by the BMP server tests: a server on a migrated database and a real NATS
// server, plain TCP clients bound to chosen loopback addresses, and a recorder of
// everything the server publishes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/bmpserver/server.h"
#include "internal/bus/nats/nats.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::bmpserver::testing {

using namespace std::chrono_literals;

// Every message published under "lantix.>", in arrival order.
class Recorder {
 public:
  void Add(const std::string& subject, std::string_view data) {
    std::lock_guard l(mu_);
    msgs_.emplace_back(subject, std::string(data));
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> With(std::string_view prefix) {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : msgs_) {
      if (m.first.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Waits until `pred` holds over the messages or `limit` passed. The bound is only
  // there so that a hang fails: a loaded machine may take seconds for what takes
  // milliseconds alone.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::unique_lock l(mu_);
      cv_.wait_for(l, 50ms);
    }
    return pred();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> msgs_;
};

// Waits until `pred` holds, bounded (generously: the bound only makes a hang fail).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A TCP client from `source` (a loopback address) to `addr` ("127.0.0.1:port").
class Client {
 public:
  Client(const std::string& source, const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0) << source;
    auto colon = addr.rfind(':');
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &dst.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0) << addr;
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the server closed the connection within `limit`.
  bool ClosedByServer(std::chrono::milliseconds limit = 3s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// BMP message bytes.
inline std::vector<uint8_t> BMPMessage(uint8_t type, const std::vector<uint8_t>& body, uint8_t version = 3) {
  uint32_t len = static_cast<uint32_t>(body.size() + 6);
  std::vector<uint8_t> m(len);
  m[0] = version;
  m[1] = static_cast<uint8_t>(len >> 24);
  m[2] = static_cast<uint8_t>(len >> 16);
  m[3] = static_cast<uint8_t>(len >> 8);
  m[4] = static_cast<uint8_t>(len);
  m[5] = type;
  std::copy(body.begin(), body.end(), m.begin() + 6);
  return m;
}

inline std::vector<uint8_t> Initiation(const std::string& sys_name, const std::string& sys_descr = "test router") {
  std::vector<uint8_t> b;
  auto tlv = [&](uint16_t t, const std::string& v) {
    b.push_back(static_cast<uint8_t>(t >> 8));
    b.push_back(static_cast<uint8_t>(t));
    b.push_back(static_cast<uint8_t>(v.size() >> 8));
    b.push_back(static_cast<uint8_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  };
  tlv(1, sys_descr);
  tlv(2, sys_name);
  return BMPMessage(4, b);
}

class ServerTest : public store::postgres::testing::BGPStoreTest {
 protected:
  void SetUp() override {
    BGPStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_REQUIRE_NATS(nats_url);
    auto a = bus::nats::Connect(bg, nats_url, "");
    ASSERT_TRUE(a) << a.error().message();
    pub_ = std::move(*a);
    auto b = bus::nats::Connect(bg, nats_url, "");
    ASSERT_TRUE(b) << b.error().message();
    sub_bus_ = std::move(*b);
    // Test programs run side by side on one NATS server: keep only the subjects of
    // this process's own networks (their names carry the process ID).
    const std::string own = ".net-" + std::to_string(getpid()) + "-";
    auto sub = sub_bus_->Subscribe("lantix.>", [this, own](const std::string& s, std::string_view d) {
      if (s.find(own) != std::string::npos) rec.Add(s, d);
    });
    ASSERT_TRUE(sub) << sub.error().message();
    slog_ = std::make_shared<store::postgres::testing::CaptureWriter>();
  }
  void TearDown() override {
    StopServer();
    if (sub_bus_) sub_bus_->Close();
    if (pub_) pub_->Close();
    BGPStoreTest::TearDown();
  }

  // A target for `router_ip` in a fresh chain of AS `asn`.
  store::BMPTarget Target(const std::string& router_ip, uint32_t asn = 65000,
                          const std::function<void(store::BMPTarget&)>& adjust = {}) {
    auto c = MakeChain(asn);
    store::BMPTarget t;
    t.Name = Unique("bmp");
    t.RouterIP = router_ip;
    t.ASID = c.as.ID;
    t.RoutingDomainID = c.domain.ID;
    t.RIBMode = "loc_rib";
    t.Enabled = true;
    t.HistoryMode = "full";
    if (adjust) adjust(t);
    auto st = store_->CreateBMPTarget(bg, t);
    EXPECT_TRUE(st) << st.error().message();
    networks_[t.ID] = c.network.Name;
    return t;
  }

  void StartServer(config::BMPConfig cfg, Options opt = {}, bus::MessageBus* mb = nullptr,
                   metrics::BMPMetrics* m = nullptr) {
    if (cfg.ListenAddress.empty()) cfg.ListenAddress = "127.0.0.1:0";
    if (cfg.MaxConnections == 0) cfg.MaxConnections = 100;
    if (cfg.MaxConnectionsPerIP == 0) cfg.MaxConnectionsPerIP = 2;
    srv_ = New(cfg, *store_, mb ? *mb : *pub_, m, store::postgres::testing::CaptureLogger(slog_), opt);
    auto [ctx, cancel] = Context::WithCancel(bg);
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = srv_->Run(ctx); });
    ASSERT_TRUE(Eventually([&] { return !srv_->ListenAddr().empty(); }, 5s));
    addr = srv_->ListenAddr();
  }
  // Cancels the server and returns how long Run took to come back.
  std::chrono::milliseconds StopServer() {
    if (!srv_) return {};
    auto t0 = std::chrono::steady_clock::now();
    cancel_();
    run_.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    srv_stopped_ = std::move(srv_);
    return took;
  }
  std::string State(const std::string& id) {
    auto t = store_->GetBMPTarget(bg, id);
    return t ? t->State : "?";
  }
  std::vector<std::string> LogLines(std::initializer_list<std::string_view> parts) { return slog_->Matching(parts); }

  Recorder rec;
  std::string addr;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Server> srv_stopped_;
  Status run_result_ = Ok();
  std::map<std::string, std::string> networks_;
  std::shared_ptr<store::postgres::testing::CaptureWriter> slog_;

 private:
  std::unique_ptr<bus::MessageBus> pub_, sub_bus_;
  std::function<void()> cancel_;
  std::thread run_;
};

}  // namespace lantix::bmpserver::testing
