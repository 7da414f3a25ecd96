// The BMP server's session path in prefixes per second on one core: framing, Route
// Monitoring decoding (with the ADD-PATH retry frr's feed needs), the RIB road's
// prefix accounting, the hand-written batch encoder and the publish call, on an
// frr-shaped feed (one prefix per message) and a packed one (4 KiB UPDATEs of /24s).
// Then a full table of one peer (1.25 million prefixes) through `Server` over TCP
// into a real NATS server, with the memory the live prefix set takes per prefix.
//
// Needs LANTIX_TEST_DATABASE_URL (the store the server is built on) and, for the
// full-table and NATS runs, a NATS server (testutil::NatsURL: LANTIX_TEST_NATS_URL, or
// one of this process's own under LANTIX_TEST_NATS_PRIVATE).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/bgp/testwire.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/noop.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;
using namespace lantix::bgp::testwire;
using namespace std::chrono_literals;

Bytes BMP(uint8_t type, const Bytes& body) {
  Bytes m = {3};
  Put32(m, static_cast<uint32_t>(6 + body.size()));
  m.push_back(type);
  return Cat({m, body});
}

// frr's post-policy per-peer header for peer 198.18.12.2, AS 65002.
Bytes PeerHeader() {
  return Cat({{0, 0x40}, Bytes(8, 0), Bytes(12, 0), Hex("c6120c02"), U32(65002), Hex("c6000002"), U32(1), U32(0)});
}

Bytes Attrs() {
  return Cat({Attr(0x40, 1, Hex("00")), Attr(0x40, 2, Hex("0202 0000fde9 0000fdea")), Attr(0x40, 3, Hex("c6120c02")),
              Attr(0x80, 4, Hex("00000032")), Attr(0xc0, 8, Hex("fdea0064 fdea00c8"))});
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Initiation and frr's recorded Peer Up for 198.18.12.2 (which negotiates ADD-PATH
// receive for IPv4 that the routes then do not use), then `prefixes` distinct /24s,
// `per_msg` to a Route Monitoring message (1: frr-shaped).
Bytes Stream(int prefixes, int per_msg) {
  const std::string dir = testutil::SourceDir() + "/testdata/bmp/messages/";
  Bytes out = Cat({ReadFile(dir + "frr-000-type4.bin"), ReadFile(dir + "frr-001-type3.bin")});
  Bytes hdr = PeerHeader(), attrs = Attrs();
  for (int i = 0; i < prefixes;) {
    Bytes nlri;
    for (int k = 0; k < per_msg && i < prefixes; ++k, ++i) {
      nlri.push_back(24);
      nlri.push_back(static_cast<uint8_t>(1 + (i >> 16)));
      nlri.push_back(static_cast<uint8_t>(i >> 8));
      nlri.push_back(static_cast<uint8_t>(i));
    }
    Bytes m = BMP(0, Cat({hdr, BGPMessage(2, UpdateBody({}, attrs, nlri))}));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// 4 KiB UPDATEs hold this many /24s behind these attributes.
int PackedPerMessage() { return static_cast<int>((4096 - 19 - 4 - Attrs().size()) / 4); }

struct DB {
  std::unique_ptr<store::postgres::Store> st;
  std::string admin, url;
  DB() {
    admin = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
    if (admin.empty()) return;
    url = testutil::CreateTestDatabase(admin, "bmpbench");
    if (!store::RunMigrations(url)) return;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto s = store::postgres::New(Context::Background(), url, logging::Logger(quiet));
    if (s) st = std::move(*s);
  }
  ~DB() {
    if (st) st->Close();
    if (!url.empty()) testutil::DropTestDatabase(admin, url);
  }
};
DB& Database() {
  static DB db;
  return db;
}

logging::Logger Quiet() {
  logging::Options o;
  o.level = logging::Level::kError;
  return logging::Logger(o);
}

// The session path on this thread only: each message dispatched, then what it
// queued published at once.
void SessionPath(benchmark::State& state, int per_msg, bool nats) {
  auto& db = Database();
  if (!db.st) return state.SkipWithError("LANTIX_TEST_DATABASE_URL not set");
  std::unique_ptr<bus::MessageBus> mb;
  if (nats) {
    std::string why, url = testutil::NatsURL(&why);
    if (url.empty()) return state.SkipWithError(why.c_str());
    auto c = bus::nats::Connect(Context::Background(), url, "");
    if (!c) return state.SkipWithError("no NATS");
    mb = std::move(*c);
  } else {
    mb = std::make_unique<bus::Noop>();
  }
  const int prefixes = 100000;
  Bytes stream = Stream(prefixes, per_msg);
  config::BMPConfig cfg;
  cfg.MaxConnections = 10;
  cfg.MaxConnectionsPerIP = 10;
  bmpserver::serverImpl srv(cfg, *db.st, *mb, nullptr, Quiet(), {});
  uint64_t published = 0;
  for (auto _ : state) {
    bmpserver::bmpConn c;
    c.remote = "127.0.0.2:4000";
    c.remoteIP = "127.0.0.2";
    c.label = c.remote;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    c.ctx = ctx;
    c.cancel = cancel;
    bmp::MemoryStream ms(stream);
    bmp::Reader r(ms, 0);
    bmpserver::PubItem item;
    for (;;) {
      auto m = r.ReadMessage();
      if (!m) break;
      if (m->Type == bmp::kInitiation) continue;  // no dump watcher in this loop
      srv.dispatchMessage(c, *m);
      while (c.lanes.Take(item, 0ms)) {
        srv.publishOne(c, item);
        ++published;
      }
    }
    cancel();
  }
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * prefixes, benchmark::Counter::kIsRate);
  state.counters["payloads/prefix"] =
      static_cast<double>(published) / (static_cast<double>(state.iterations()) * prefixes);
  if (nats) mb->Close();
}

void BM_SessionPathFrrShaped(benchmark::State& state) { SessionPath(state, 1, state.range(0) != 0); }
BENCHMARK(BM_SessionPathFrrShaped)->ArgName("nats")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_SessionPathPacked(benchmark::State& state) { SessionPath(state, PackedPerMessage(), state.range(0) != 0); }
BENCHMARK(BM_SessionPathPacked)->ArgName("nats")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A full table of one peer sent over TCP to a running server publishing into NATS:
// the time until the live set holds every prefix and the subscriber has received the
// last route, and the bytes the live set takes per prefix.
void FullTable(benchmark::State& state, int per_msg) {
  auto& db = Database();
  // The system's fixed subjects on a server of this process's own: an engine of another
  // program on a shared server would take these batches and reset the session.
  std::string why, nats_url = testutil::NatsURL(&why);
  if (!db.st) return state.SkipWithError("LANTIX_TEST_DATABASE_URL not set");
  if (nats_url.empty()) return state.SkipWithError(why.c_str());
  const int prefixes = 1250000;
  Bytes stream = Stream(prefixes, per_msg);
  auto pub = bus::nats::Connect(Context::Background(), nats_url, "");
  bus::nats::Options so;
  so.pending_messages_limit = 2000000;  // the client derives a byte limit of 1 KiB a message from it, in an int
  so.pending_bytes_limit = 1 << 30;
  auto sub_bus = bus::nats::Connect(Context::Background(), nats_url, "", so);
  if (!pub || !sub_bus) return state.SkipWithError("no NATS");
  std::atomic<uint64_t> routes{0};
  auto sub = (*sub_bus)->Subscribe("lantix.bgp.rib.>", [&](const std::string&, std::string_view d) {
    uint64_t n = 0;
    for (size_t p = d.find("\"prefix\":"); p != std::string_view::npos; p = d.find("\"prefix\":", p + 9)) ++n;
    routes += n;
  });
  if (!sub) return state.SkipWithError(("subscribe: " + sub.error().message()).c_str());
  double bytes_per_prefix = 0;
  for (auto _ : state) {
    state.PauseTiming();
    routes = 0;
    config::BMPConfig cfg;
    cfg.ListenAddress = "127.0.0.1:0";
    cfg.MaxConnections = 10;
    cfg.MaxConnectionsPerIP = 10;
    cfg.AllowNATFallback = true;
    auto srv = bmpserver::New(cfg, *db.st, **pub, nullptr, Quiet());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { (void)srv->Run(ctx); });
    while (srv->ListenAddr().empty()) std::this_thread::sleep_for(1ms);
    std::string addr = srv->ListenAddr();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
      ::close(fd);
      cancel();
      run.join();
      state.SkipWithError("connect");
      break;
    }
    state.ResumeTiming();
    std::thread writer([&] {
      size_t off = 0;
      while (off < stream.size()) {
        ssize_t n = ::send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    auto limit = std::chrono::steady_clock::now() + 60s;
    while (routes.load() < static_cast<uint64_t>(prefixes) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    writer.join();
    auto [n, bytes] = srv->LivePrefixes();
    bytes_per_prefix = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
    state.counters["drops"] = static_cast<double>(srv->Counters().batches_dropped);
    state.counters["received"] = static_cast<double>(routes.load());
    ::close(fd);
    cancel();
    run.join();
    if (n != static_cast<uint64_t>(prefixes) || routes.load() < static_cast<uint64_t>(prefixes)) {
      std::string why = "not every prefix arrived: live " + std::to_string(n) + ", received " +
                        std::to_string(routes.load()) + ", batches dropped " +
                        std::to_string(srv->Counters().batches_dropped);
      state.SkipWithError(why.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["prefixes"] = prefixes;
  state.counters["prefixes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * prefixes, benchmark::Counter::kIsRate);
  state.counters["live_set_bytes/prefix"] = bytes_per_prefix;
  (void)(*sub)->Unsubscribe();
  (*sub_bus)->Close();
  (*pub)->Close();
}

void BM_FullTableThroughServerPacked(benchmark::State& state) { FullTable(state, PackedPerMessage()); }
BENCHMARK(BM_FullTableThroughServerPacked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FullTableThroughServerFrrShaped(benchmark::State& state) { FullTable(state, 1); }
BENCHMARK(BM_FullTableThroughServerFrrShaped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
