// The EIGRP state the SNMP poller keeps between polls, per device: after one pass of
// each of 500 routers (three EIGRP contexts each: global IPv4, VRF blue, global IPv6,
// two peers and eight routes per context), the heap the pass left behind divided by the
// routers. Goal: at most 2 KB per device. The store writes are real; the MIB is served
// from memory. The network's shared state (placement cache, area liveness, snapshot
// hashes) is filled by a first router before the measurement and is not counted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <map>
#include <vector>

#include "bench/bench_db.h"
#include "internal/bus/noop.h"
#include "internal/snmppoller/poller.h"

namespace lantix::bench {
namespace {

using namespace std::chrono_literals;
namespace ber = snmp::client::ber;
// Routers measured, and the divisor of the result. The database holds kDevices + 1 of them,
// because the first one only warms the shared state. The seeding, the target check and the
// division all follow this number.
constexpr int kDevices = 500;

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  // Id of the collector_config row as text; it becomes the ConfigID of the recorder set on the
  // poller.
  std::string recorder;
};

Env* Database(benchmark::State& state) {
  return SharedDatabase<Env>(state, "eigrp_maps_bench", [](Env& e) -> Status {
    auto st = OpenStore(e.url, 4);
    if (!st) return Fail(st.error());
    e.store = std::move(*st);
    const Context bg = Context::Background();
    // One statement builds the whole chain from network to area: each INSERT hands its returned id
    // to the next, so no id passes through the client.
    auto r = e.store->Exec(
        bg,
        "WITH n AS (INSERT INTO network (name, counters_enabled, counters_interval_minutes) VALUES ('eigrpbench', "
        "true, 5) RETURNING id), a AS (INSERT INTO autonomous_system (network_id, asn, name) SELECT id, 65000, 'core' "
        "FROM n RETURNING id), d AS (INSERT INTO routing_domain (as_id, name, type) SELECT id, 'rd', 'global' FROM a "
        "RETURNING id), p AS (INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
        "SELECT id, 'ospfv2', '1' FROM d RETURNING id) "
        "INSERT INTO area (protocol_instance_id, area_id, area_type) SELECT id, '0.0.0.0', 'normal' FROM p");
    if (!r) return Fail(r.error());
    r = e.store->Exec(bg,
                      "INSERT INTO device (router_id, hostname) SELECT ('10.201.0.0'::inet + g), 'e' || g "
                      "FROM generate_series(1, $1) g",
                      store::postgres::Args(kDevices + 1));
    if (!r) return Fail(r.error());
    r = e.store->Exec(bg,
                      "INSERT INTO device_area_membership (device_id, area_id) SELECT d.id, (SELECT id FROM area LIMIT 1) "
                      "FROM device d");
    if (!r) return Fail(r.error());
    // One enabled target per device: the benchmark checks for exactly that count before it
    // measures.
    r = e.store->Exec(bg,
                      "INSERT INTO snmp_target (device_id, hostname, version, community, enabled) "
                      "SELECT id, host(router_id), 'v2c', 'public', true FROM device");
    if (!r) return Fail(r.error());
    // The network name and ASN repeat the rows inserted above, and the Hierarchy given to
    // setEigrpRecorders repeats them again; change them together.
    auto row = e.store->QueryRow(
        bg,
        "INSERT INTO collector_config (name, config, area_id) VALUES ('eigrp-bench', "
        "'{\"discovery_mode\":\"eigrp-snmp\",\"hierarchy\":{\"network\":\"eigrpbench\",\"asn\":65000}}'::jsonb, "
        "(SELECT id FROM area LIMIT 1)) RETURNING id::text",
        {});
    if (!row) return Fail(row.error());
    e.recorder = std::string((*row)[0].Text(0));
    return Ok();
  });
}

// One router's MIB in memory, walked by subtree in numeric OID order.
class MemoryMib final : public snmp::client::SNMPClient {
 public:
  // An OID that does not parse is dropped silently, and a repeated OID replaces the earlier value.
  void Set(const std::string& oid, uint8_t type, snmp::client::Value v) {
    if (auto parsed = snmp::client::ParseOID(oid)) rows_[*parsed] = snmp::client::Varbind{oid, type, std::move(v)};
  }
  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>&) override {
    return snmp::client::Packet{};
  }
  // Starts at the first key not below the root and stops at the first that no longer begins with
  // it. A subtree without rows returns Ok without calling fn; a failure from fn ends the walk and
  // is passed on.
  Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
    auto r = snmp::client::ParseOID(root);
    if (!r) return Fail(r.error());
    for (auto it = rows_.lower_bound(*r); it != rows_.end(); ++it) {
      // The length test must come first: a key such as 1.4 sorts after the root 1.3.6 but is
      // shorter, and std::equal would read past its end.
      if (it->first.size() < r->size() || !std::equal(r->begin(), r->end(), it->first.begin())) break;
      if (auto st = fn(it->second); !st) return st;
    }
    return Ok();
  }

 private:
  // Keys compare number by number, so a subtree is one unbroken run and column 12 follows column
  // 9; as text, "12" would sort before "9".
  std::map<std::vector<uint32_t>, snmp::client::Varbind> rows_;
};

// Four raw address bytes, not dotted text: V4(100, 2) is 198.51.100.2.
std::string V4(int a, int b) { return std::string{char(198), char(51), static_cast<char>(a), static_cast<char>(b)}; }

// Writes 285 bindings: three VPN names, then for each of three contexts two peers of seven columns
// and eight routes of ten, 3 + 3 * (14 + 80).
void FillRouter(MemoryMib& m) {
  const std::string vpn = ".1.3.6.1.4.1.9.9.449.1.1.1.1.2.";
  m.Set(vpn + "0", ber::kOctetString, std::string("default"));
  m.Set(vpn + "1", ber::kOctetString, std::string("blue"));
  m.Set(vpn + "2", ber::kOctetString, std::string("default"));
  const std::string p = ".1.3.6.1.4.1.9.9.449.1.4.1.1.";
  const std::string t = ".1.3.6.1.4.1.9.9.449.1.3.1.1.";
  // Type 1 selects IPv4 addresses and 2 IPv6. The first and third contexts share AS 100 and the
  // name "default", so only the vpn index and the type tell them apart.
  struct C {
    int vpn, as, type;
  } contexts[] = {{0, 100, 1}, {1, 200, 1}, {2, 100, 2}};
  for (const auto& c : contexts) {
    for (int h = 0; h < 2; ++h) {
      const std::string i = fmt::format("{}.{}.{}", c.vpn, c.as, h);
      // The IPv6 form is 16 raw bytes: fe 80, thirteen zeros and the last byte, so h = 1 gives
      // fe80::3.
      std::string addr = c.type == 1 ? V4(100 + c.vpn, 2 + h) : std::string("\xfe\x80", 2) + std::string(13, '\0') +
                                                                     static_cast<char>(2 + h);
      m.Set(p + "2." + i, ber::kInteger, int64_t{c.type});
      m.Set(p + "3." + i, ber::kOctetString, addr);
      m.Set(p + "4." + i, ber::kInteger, int64_t{2 + h});
      m.Set(p + "5." + i, ber::kInteger, int64_t{13});
      m.Set(p + "6." + i, ber::kOctetString, std::string("00:06:02"));
      m.Set(p + "7." + i, ber::kInteger, int64_t{12});
      m.Set(p + "8." + i, ber::kInteger, int64_t{200});
    }
    for (int k = 0; k < 8; ++k) {
      const std::string dest =
          c.type == 1 ? fmt::format("1.4.10.{}.{}.0.24", c.vpn, k) : fmt::format("2.16.32.1.13.184.0.{}.0.0.0.0.0.0.0.0.0.0.64", k);
      const std::string i = fmt::format("{}.{}.{}", c.vpn, c.as, dest);
      m.Set(t + "5." + i, ber::kInteger, int64_t{2});
      m.Set(t + "6." + i, ber::kInteger, int64_t{2});
      m.Set(t + "7." + i, ber::kGauge32, uint64_t{1});
      m.Set(t + "8." + i, ber::kGauge32, uint64_t{28160});
      m.Set(t + "9." + i, ber::kOctetString, std::string("Internal"));
      m.Set(t + "12." + i, ber::kInteger, int64_t{c.type});
      // The next hop is the address of the context's first peer (h = 0 above), so routes and peers
      // agree.
      m.Set(t + "13." + i, ber::kOctetString,
            c.type == 1 ? V4(100 + c.vpn, 2) : std::string("\xfe\x80", 2) + std::string(13, '\0') + '\x02');
      m.Set(t + "14." + i, ber::kOctetString, std::string("Et0/1"));
      m.Set(t + "15." + i, ber::kGauge32, uint64_t{28160});
      m.Set(t + "16." + i, ber::kGauge32, uint64_t{25600});
    }
  }
}

// The result is the bytes_per_device counter. The reported time also covers creating the poller,
// the states and the MIB, so it is not the cost of a pass.
void BM_EigrpStatePerDevice(benchmark::State& state) {
  Env* e = Database(state);
  if (!e->store) return;
  const Context bg = Context::Background();
  for (auto _ : state) {
    bus::Noop mb;
    snmppoller::Options o;
    o.clock = std::make_shared<FakeClock>(Now());
    o.executor = snmppoller::NewInlineExecutor();
    // The loops never reach an agent: the passes below are handed the MIB directly.
    o.sessions = [](const store::SNMPTarget&,
                    const store::Network*) -> Result<std::unique_ptr<snmppoller::PollSession>> {
      return Fail(Code::kUnavailable, "no agents in this benchmark");
    };
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    snmppoller::Poller p(*e->store, mb, nullptr, snmppoller::PollerConfig{}, logging::Logger(quiet), std::move(o));
    p.SetRecordPollTimes(false);
    p.syncTargets(bg);  // the network and device snapshots the pass reads
    p.setEigrpRecorders({{.ConfigID = e->recorder, .Name = "eigrp-bench", .SeedTargets = {}, .ASFilter = 0,
                          .RouteWalkInterval = 0s, .Hierarchy = {.NetworkName = "eigrpbench", .ASN = 65000}}});
    auto targets = e->store->ListEnabledSNMPTargets(bg);
    // The division by kDevices holds only for this exact count, so a failed query or any other
    // number ends the run.
    if (!targets || targets->size() != kDevices + 1) {
      state.SkipWithError("targets");
      return;
    }
    // The states are allocated before the first heap reading, so their own size and target copy
    // are not counted, only what the passes add. They must outlive the second reading, or that
    // memory would be missing from it.
    std::vector<std::unique_ptr<snmppoller::targetState>> states;
    for (const auto& t : *targets) {
      states.push_back(std::make_unique<snmppoller::targetState>());
      states.back()->target = t;
    }
    // One MIB serves every router and is filled before the first reading, which keeps its rows out
    // of the result.
    MemoryMib mib;
    FillRouter(mib);
    int written = 0;
    // A failed pass adds nothing to the sum, so check neighbours_written before trusting the heap
    // figure.
    auto pass = [&](snmppoller::targetState& st) {
      auto r = p.pollEIGRPWithRoute(bg, mib, st, true, false);
      if (r) written += *r;
    };
    pass(*states[0]);
    malloc_trim(0);
    // Counts bytes in allocated chunks, not the size of the heap.
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 1; i < states.size(); ++i) pass(*states[i]);
    const size_t after = mallinfo2().uordblks;
    // Converted before subtracting: the readings are unsigned, and a smaller second one would
    // wrap. Growth of 1,000,000 bytes gives 2,000 per device.
    state.counters["bytes_per_device"] = (static_cast<double>(after) - static_cast<double>(before)) / kDevices;
    state.counters["neighbours_written"] = written;
    (void)e->store->Exec(bg, "DELETE FROM eigrp_neighbor", {});
    (void)e->store->Exec(bg, "DELETE FROM eigrp_route", {});
  }
}
BENCHMARK(BM_EigrpStatePerDevice)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace lantix::bench

BENCHMARK_MAIN();
