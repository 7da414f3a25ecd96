// The topology drawing: 1,000 devices and 2,000 links with six distinct icons built
// and saved on one core (goal ≤ 1 s besides the six converter runs, peak resident
// memory ≤ 150 MB, ≤ 4 KB of package per device with its two links beyond the
// distinct pictures), and cache hits of the icon renderer (goal ≥ 1 M per second per
// core). The converter is a script that prints one small PNG, so its six runs cost
// only their process starts. A whole network of many areas (20,480 routers over 43
// areas) is drawn in process with rsvg-convert's pictures, and exported through the
// shipped api (goal: its peak well under the 256 MB a heavy request is reckoned at).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/export/visio/visio.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace lantix;

std::string FakeConverter() {
  static const std::string path = [] {
    std::string dir = testutil::ScratchDir() + "/visio-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/icon.png", std::ios::binary) << visio::CreateFallbackPNG("#3B82F6", 64);
    std::string p = dir + "/convert.sh";
    std::ofstream(p) << "#!/bin/sh\ncat >/dev/null\ncat " << dir << "/icon.png\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }();
  return path;
}

// Six kinds of icon: router, ABR and ASBR in two areas, switches and firewalls.
store::TopologyGraph Graph(int n) {
  store::TopologyGraph g;
  for (int i = 0; i < n; ++i) {
    std::string id = "dev-" + std::to_string(i);
    g.Devices.push_back({.ID = id, .RouterID = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1",
                         .Hostname = "router-" + std::to_string(i),
                         .DeviceType = i % 10 == 7 ? "switch" : i % 10 == 8 ? "firewall" : "router"});
    const char* role = i % 10 == 1 ? "abr" : i % 10 == 2 ? "asbr" : "internal";
    g.Memberships.push_back({.DeviceID = id, .AreaID = "A0", .AreaLabel = "0.0.0.0", .Role = role});
  }
  for (int i = 0; i < 2 * n; ++i) {
    int a = i % n, b = (i * 7 + 1) % n;
    if (a == b) b = (b + 1) % n;
    g.Links.push_back({.ID = "l" + std::to_string(i), .SourceDeviceID = "dev-" + std::to_string(a),
                       .DestDeviceID = "dev-" + std::to_string(b), .CostForward = 10 + i % 5, .CostReverse = 10,
                       .LinkType = "point-to-point", .State = i % 13 == 0 ? "down" : "up", .AreaID = "A0"});
  }
  return g;
}

void BM_Export1000Devices(benchmark::State& state) {
  std::string converter = FakeConverter();
  size_t bytes = 0, png_bytes = 0;
  for (auto _ : state) {
    auto g = Graph(1000);
    visio::ExportOptions opt;
    opt.Converter = converter;
    opt.IconThreads = 1;
    auto out = visio::ExportTopology(g, nullptr, {}, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    png_bytes = visio::CreateFallbackPNG("#3B82F6", 64).size() * 6;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_device"] = static_cast<double>(bytes - png_bytes) / 1000.0;
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Export1000Devices)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

// Starts the peak (VmHWM) over from the resident size now.
using lantix::bench::ResetPeak;

// A chain of routers as the api exports it: every link end an interface with an
// address of the link's /30, so each connector carries its cost and subnet texts and
// each end its port label. Counts the memory the export itself takes above what the
// graph holds (goal: a chain of 10,000 under 256 MB) and the package's size.
void BM_ExportChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string converter = FakeConverter();
  size_t bytes = 0;
  double above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::TopologyGraph g;
    std::vector<store::InterfaceLabel> ifaces;
    for (int i = 0; i < n; ++i) {
      std::string id = "dev-" + std::to_string(i);
      g.Devices.push_back({.ID = id, .RouterID = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                           .Hostname = "cost-chain-" + std::to_string(i)});
      g.Memberships.push_back({.DeviceID = id, .AreaID = "A0", .AreaLabel = "0.0.0.0", .Role = "internal"});
    }
    for (int k = 0; k + 1 < n; ++k) {
      int net = k * 4;
      std::string ia = "if-" + std::to_string(k) + "a", ib = "if-" + std::to_string(k) + "b";
      for (auto [iid, dev, host] : {std::tuple{ia, k, 1}, std::tuple{ib, k + 1, 2}}) {
        ifaces.push_back({.ID = iid, .DeviceID = "dev-" + std::to_string(dev), .AreaID = "A0",
                          .IPAddress = "100.66." + std::to_string(net / 256 % 256) + "." + std::to_string(net % 256 + host),
                          .Mask = "255.255.255.252", .PeerID = "", .IfName = "eth" + std::to_string(k), .IfDescr = "",
                          .IfAlias = ""});
      }
      g.Links.push_back({.ID = "l" + std::to_string(k), .SourceDeviceID = "dev-" + std::to_string(k),
                         .DestDeviceID = "dev-" + std::to_string(k + 1), .SourceInterfaceID = ia,
                         .DestInterfaceID = ib, .CostForward = 10, .CostReverse = 10,
                         .LinkType = "point-to-point", .State = "up", .AreaID = "A0"});
    }
    const double before = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    visio::ExportOptions opt;
    opt.Converter = converter;
    auto out = visio::ExportTopology(g, nullptr, ifaces, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    above = std::max(above, bench::StatusMiB("VmHWM") - before);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB_above_before"] = above;
}
BENCHMARK(BM_ExportChain)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Iterations(1);

// A network of many areas as the store holds it: `areas` areas of `per` routers each,
// each area a ladder (every router linked to the next and to the one `rung` further),
// the first two routers of every area but the backbone its border routers (members of
// the backbone too, linked there in a chain). Every link end is an interface with an
// address of the link's /30.
struct ManyAreas {
  store::TopologyGraph graph;
  std::vector<store::InterfaceLabel> interfaces;
};

ManyAreas ManyAreaNetwork(int devices, int areas) {
  ManyAreas m;
  const int per = (devices + areas - 1) / areas, rung = 20;
  auto area_of = [&](int i) { return std::min(i / per, areas - 1); };
  auto dev = [](int i) { return "dev-" + std::to_string(i); };
  auto label = [](int a) { return "0.0.0." + std::to_string(a); };
  std::vector<int> abrs;
  for (int i = 0; i < devices; ++i) {
    const int a = area_of(i);
    const bool abr = a > 0 && i - a * per < 2;
    m.graph.Devices.push_back({.ID = dev(i),
                               .RouterID = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                           "." + std::to_string(i % 256),
                               .Hostname = "router-" + std::to_string(i) + ".pop" + std::to_string(a) + ".example.net",
                               .Vendor = "vendor",
                               .DeviceType = "router",
                               .Model = "model"});
    m.graph.Memberships.push_back(
        {.DeviceID = dev(i), .AreaID = "A" + std::to_string(a), .AreaLabel = label(a), .Role = abr ? "abr" : "internal"});
    if (abr) {
      m.graph.Memberships.push_back({.DeviceID = dev(i), .AreaID = "A0", .AreaLabel = label(0), .Role = "abr"});
      abrs.push_back(i);
    }
  }
  int k = 0;
  auto link = [&](int a, int b, int area) {
    const int net = k * 4;
    std::string ia = "if-" + std::to_string(k) + "a", ib = "if-" + std::to_string(k) + "b";
    for (auto [iid, d, host] : {std::tuple{ia, a, 1}, std::tuple{ib, b, 2}}) {
      m.interfaces.push_back({.ID = iid, .DeviceID = dev(d), .AreaID = "A" + std::to_string(area),
                              .IPAddress = "100." + std::to_string(64 + net / 65536) + "." +
                                           std::to_string(net / 256 % 256) + "." + std::to_string(net % 256 + host),
                              .Mask = "255.255.255.252", .PeerID = "", .IfName = "eth" + std::to_string(k),
                              .IfDescr = "", .IfAlias = ""});
    }
    m.graph.Links.push_back({.ID = "l" + std::to_string(k), .SourceDeviceID = dev(a), .DestDeviceID = dev(b),
                             .SourceInterfaceID = ia, .DestInterfaceID = ib, .CostForward = 10, .CostReverse = 10,
                             .LinkType = "point-to-point", .State = "up", .AreaID = "A" + std::to_string(area)});
    ++k;
  };
  for (int i = 0; i < devices; ++i) {
    for (int j : {i + 1, i + rung}) {
      if (j < devices && area_of(j) == area_of(i)) link(i, j, area_of(i));
    }
  }
  for (size_t i = 0; i + 1 < abrs.size(); ++i) link(abrs[i], abrs[i + 1], 0);
  return m;
}

// A whole network of many areas drawn in process with the pictures rsvg-convert makes
// (20,480 routers over 43 areas; 2,064 under LANTIX_BENCH_SMALL): the memory the
// export takes above what the graph and the interfaces hold, and the package's size.
void BM_ExportManyAreas(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0)), areas = static_cast<int>(state.range(1));
  size_t bytes = 0;
  double above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManyAreas m = ManyAreaNetwork(devices, areas);
    const double before = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    visio::ExportOptions opt;
    auto out = visio::ExportTopology(m.graph, nullptr, m.interfaces, opt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
    above = std::max(above, bench::StatusMiB("VmHWM") - before);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB_above_before"] = above;
  state.counters["load"] = bench::LoadAverage();
}
BENCHMARK(BM_ExportManyAreas)
    ->Args({lantix::bench::Sized(20480, 2064), 43})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- the api ----

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A script's output through psql on `url` (empty when it ran cleanly).
std::string Psql(const std::string& url, const std::string& sql) {
  return testutil::CommandOutput("psql " + ShellQuote(url) + " -v ON_ERROR_STOP=1 -Atq -c " + ShellQuote(sql) + " 2>&1");
}

struct Answer {
  int status = 0;
  std::string head;
  size_t body_bytes = 0;
  std::string body;  // the first 4 KiB
  std::string Cookies() const { return bench::CookiesOf(head); }
};

// One request on a connection of its own, its answer read to the end (the body
// counted, not kept beyond its start).
Answer Call(int port, const std::string& method, const std::string& path, const std::string& cookie = "",
            const std::string& body = "") {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return a;
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return a;
  }
  std::string req = method + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string got;
    bool in_body = false;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (in_body) {
        a.body_bytes += static_cast<size_t>(n);
        if (a.body.size() < 4096) a.body.append(buf, std::min<size_t>(static_cast<size_t>(n), 4096 - a.body.size()));
        continue;
      }
      got.append(buf, static_cast<size_t>(n));
      if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        a.head = got.substr(0, end);
        a.body = got.substr(end + 4, 4096);
        a.body_bytes = got.size() - end - 4;
        in_body = true;
      }
    }
    if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.head.substr(9, 3).c_str());
  }
  close(fd);
  return a;
}

// A line of /proc/<pid>/status in MiB, or -1.
double ProcMiB(pid_t pid, const char* key) { return bench::StatusMiBOf(std::to_string(pid), key); }

// The many-area network of ManyAreaNetwork in the api's store, written by SQL: one
// network, `areas` OSPF areas, `devices` routers with their memberships, and every
// link with an interface of its /30 at each end.
std::string SeedManyAreas(const std::string& db, int devices, int areas) {
  const int per = (devices + areas - 1) / areas;
  const std::string P = std::to_string(per), A = std::to_string(areas - 1), N = std::to_string(devices - 1);
  return Psql(db,
              "BEGIN;"
              "WITH n AS (INSERT INTO network (name) VALUES ('visio-bench') RETURNING id), "
              "a AS (INSERT INTO autonomous_system (network_id, asn) SELECT id, 65000 FROM n RETURNING id), "
              "r AS (INSERT INTO routing_domain (as_id, name) SELECT id, 'd' FROM a RETURNING id), "
              "i AS (INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
              "      SELECT id, 'ospfv2', '1', 'ipv4' FROM r RETURNING id) "
              "INSERT INTO area (protocol_instance_id, area_id) SELECT i.id, '0.0.0.' || k FROM i, generate_series(0, " +
                  A + ") k;"
              "CREATE TEMP TABLE d AS SELECT g, gen_random_uuid() AS id, LEAST(g / " + P + ", " + A +
                  ") AS ak FROM generate_series(0, " + N + ") g;"
              "INSERT INTO device (id, router_id, hostname, vendor, model, device_type) SELECT id, '10.0.0.1'::inet + g, "
              "'router-' || g || '.pop' || ak || '.example.net', 'vendor', 'model', 'router' FROM d;"
              "CREATE TEMP TABLE ar AS SELECT a.id, split_part(a.area_id, '.', 4)::int AS ak FROM area a;"
              "INSERT INTO device_area_membership (device_id, area_id, role) SELECT d.id, ar.id, "
              "CASE WHEN d.ak > 0 AND d.g - d.ak * " + P + " < 2 THEN 'abr' ELSE 'internal' END FROM d JOIN ar USING (ak);"
              "INSERT INTO device_area_membership (device_id, area_id, role) SELECT d.id, ar.id, 'abr' FROM d, ar "
              "WHERE ar.ak = 0 AND d.ak > 0 AND d.g - d.ak * " + P + " < 2;"
              "CREATE TEMP TABLE p AS SELECT row_number() OVER (ORDER BY a.g, b.g) - 1 AS k, a.id AS sa, b.id AS sb, "
              "ar.id AS area, gen_random_uuid() AS ia, gen_random_uuid() AS ib FROM d a JOIN d b "
              "ON b.ak = a.ak AND (b.g = a.g + 1 OR b.g = a.g + 20) JOIN ar ON ar.ak = a.ak;"
              "INSERT INTO p SELECT (SELECT count(*) FROM p) + row_number() OVER (ORDER BY x.g) - 1, x.id, x.nid, "
              "(SELECT id FROM ar WHERE ak = 0), gen_random_uuid(), gen_random_uuid() FROM (SELECT g, id, "
              "lead(id) OVER (ORDER BY g) AS nid FROM d WHERE ak > 0 AND g - ak * " + P + " < 2) x WHERE x.nid IS NOT NULL;"
              "INSERT INTO interface (id, device_id, name, if_name, ip_address, mask, cost, state, area_id) "
              "SELECT ia, sa, 'eth' || k, 'eth' || k, '100.64.0.1'::inet + 4 * k, '255.255.255.252'::inet, 10, 'up', area FROM p "
              "UNION ALL SELECT ib, sb, 'eth' || k, 'eth' || k, '100.64.0.2'::inet + 4 * k, '255.255.255.252'::inet, 10, 'up', area FROM p;"
              "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
              "cost_forward, cost_reverse, link_type, area_id, state) "
              "SELECT sa, sb, ia, ib, 10, 10, 'point-to-point', area, 'up' FROM p;"
              "COMMIT;");
}

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kPassword[] = "Visio-bench-Adm1n!";

// POST /export/visio of a whole network of many areas (20,480 routers over 43 areas,
// about 40,000 links; 2,064 routers under LANTIX_BENCH_SMALL) on the shipped `lantix
// api` (LANTIX_BINARY, its database on LANTIX_TEST_DATABASE_URL): the answer's time,
// the api's peak resident memory above what it held before the request, what it holds
// 10 s after, the answer's size and the machine's load. Goal: the peak well under the
// 256 MB a heavy request is reckoned at.
void BM_ExportWholeNetworkAPI(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0)), areas = static_cast<int>(state.range(1));
  bench::APIProcess p;
  if (!bench::CreateAPIDatabase(p, "visiobench", kInitialPassword)) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  if (std::string out = SeedManyAreas(p.db, devices, areas); !out.empty()) {
    state.SkipWithError(("seed: " + out.substr(0, 500)).c_str());
    return;
  }
  if (!bench::LaunchAPI(p, "visio_" + std::to_string(getpid()), "",
                        "auth:\n  jwt_secret: \"visio-bench-signing-key-of-32-bytes\"\n")) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string login = R"({"username":"admin","password":")";
  Answer in = Call(p.port, "POST", "/auth/login", "", login + kInitialPassword + "\"}");
  Answer changed = Call(p.port, "PUT", "/auth/password", in.Cookies(),
                        std::string(R"({"current_password":")") + kInitialPassword + R"(","new_password":")" +
                            kPassword + "\"}");
  if (changed.status != 200) {
    state.SkipWithError(("sign in: " + std::to_string(in.status) + " " + in.body + " / " +
                         std::to_string(changed.status) + " " + changed.body).c_str());
    return;
  }
  const std::string cookie = changed.Cookies().empty() ? in.Cookies() : changed.Cookies();
  const std::string network = Psql(p.db, "SELECT id FROM network");
  double above = 0, held = 0, seconds = 0, before = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    before = ProcMiB(p.pid, "VmRSS");
    bench::ResetPeakOf(std::to_string(p.pid));
    const auto start = std::chrono::steady_clock::now();
    Answer a = Call(p.port, "POST", "/export/visio?network_id=" + network.substr(0, network.find('\n')), cookie, "{}");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a.status != 200) {
      state.SkipWithError(("export: " + std::to_string(a.status) + " " + a.body.substr(0, 500)).c_str());
      return;
    }
    above = std::max(above, ProcMiB(p.pid, "VmHWM") - before);
    bytes = a.body_bytes;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(bench::Sized(10, 1)));
    held = ProcMiB(p.pid, "VmRSS") - before;
    state.ResumeTiming();
  }
  state.counters["seconds"] = seconds;
  state.counters["before_MB"] = before;
  state.counters["peak_MB_above_before"] = above;
  state.counters["held_MB_after"] = held;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["load"] = bench::LoadAverage();
}
BENCHMARK(BM_ExportWholeNetworkAPI)
    ->Args({lantix::bench::Sized(20480, 2064), 43})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_RenderIconCacheHit(benchmark::State& state) {
  visio::IconRenderer r(visio::ConverterSettings{FakeConverter(), std::chrono::milliseconds(10000)});
  if (!r.RenderIcon("default", "router", "#3B82F6")) {
    state.SkipWithError("first render failed");
    return;
  }
  for (auto _ : state) {
    auto hit = r.RenderIcon("default", "router", "#3B82F6");
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderIconCacheHit);

}  // namespace
