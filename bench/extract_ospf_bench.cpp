// Topology extraction from the database of a synthetic 5,000-router area, OSPFv2 and
// OSPFv3: a 100 x 50 grid of point-to-point links (both directions advertised), a
// four-router LAN every 20 routers, a loopback per router, 1,000 inter-area prefixes
// from two border routers and 1,000 external routes; the border-router list of the
// same databases.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/topology/ospfv2_extract.h"
#include "internal/topology/ospfv3_extract.h"

namespace {

namespace v2 = lantix::ospf::v2;
namespace v3 = lantix::ospf::v3;
using lantix::ospf::Store16;

// Routers are numbered row by row, so router 250 sits in row 2, column 50.
constexpr int kColumns = 100;
constexpr int kRows = 50;
constexpr int kRouters = kColumns * kRows;
constexpr int kLANSize = 4;
// Divides kColumns, so the members of a LAN sit side by side in one row, and divides kRouters, so
// the last LAN, routers 4980 to 4983, stays inside the grid.
constexpr int kLANEvery = 20;
constexpr int kRoutes = 1000;

// Drops whatever it is given, so log lines from a database cost no I/O during a run.
class NullWriter : public lantix::logging::Writer {
 public:
  void Write(std::string_view) override {}
};

lantix::logging::Logger QuietLogger() {
  return lantix::logging::Logger(lantix::logging::Options{
      .level = lantix::logging::Level::kError, .writer = std::make_shared<NullWriter>()});
}

uint32_t RouterID(int i) { return 0x0A000000u + static_cast<uint32_t>(i) + 1; }
// The routers joined to router i by the grid: right and down.
std::vector<int> GridNeighbours(int i) {
  // The order is fixed as left, right, up, down, and a side beyond the edge is left out: router 0
  // gets {1, 100}, router 1 gets {0, 2, 101}. BuildV3 derives interface IDs from these positions,
  // so reordering the pushes renumbers the interfaces.
  std::vector<int> out;
  int row = i / kColumns, col = i % kColumns;
  if (col > 0) out.push_back(i - 1);
  if (col + 1 < kColumns) out.push_back(i + 1);
  if (row > 0) out.push_back(i - kColumns);
  if (row + 1 < kRows) out.push_back(i + kColumns);
  return out;
}
// The /31 of the grid link between routers i < j: 172.16.0.0/12 numbered by the pair.
uint32_t LinkSubnet(int i, int j) {
  int index = j == i + 1 ? 2 * i : 2 * i + 1;
  return 0xAC100000u + static_cast<uint32_t>(index) * 2;
}
int LANHead(int i) { return i - i % kLANEvery; }
// Routers 20 to 23 share the LAN headed by router 20; router 24 leaves remainder 4 and is on none.
bool OnLAN(int i) { return i % kLANEvery < kLANSize; }

// Works for both protocol versions because their LSA headers are both 20 bytes long with the
// checksum at offset 16.
template <typename Header>
std::vector<uint8_t> Finish(std::vector<uint8_t> out, Header h, const std::vector<uint8_t>& body) {
  // The length counts the header too and has 16 bits, which limits a body to 65,515 bytes.
  h.Length = static_cast<uint16_t>(20 + body.size());
  out.resize(h.Length);
  (void)h.Marshal(out);
  std::copy(body.begin(), body.end(), out.begin() + 20);
  // Has to come last, since the checksum covers the body as well as the header.
  Store16(out.data() + 16, lantix::ospf::FletcherChecksum(out, 16));
  return out;
}
// Appends in network byte order. The shift must be signed, because the loop ends when it reaches
// -8.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Offers the database 5,000 router, 250 network, 1,000 summary and 1,000 external LSAs.
std::unique_ptr<v2::LSDB> BuildV2() {
  auto db = v2::NewLSDB(QuietLogger());
  auto lsa = [](uint8_t type, uint32_t lsid, uint32_t adv, const std::vector<uint8_t>& body) {
    v2::LSAHeader h;
    h.LSType = type;
    h.LSID = lsid;
    h.AdvRouter = adv;
    h.SeqNumber = v2::kInitialSequenceNumber;
    return Finish({}, h, body);
  };
  for (int i = 0; i < kRouters; ++i) {
    std::vector<v2::RouterLink> links;
    links.push_back({RouterID(i), 0xFFFFFFFF, v2::kLinkStub, 0, 0, {}});
    for (int j : GridNeighbours(i)) {
      uint32_t subnet = LinkSubnet(std::min(i, j), std::max(i, j));
      // The lower-numbered router takes the even address of the /31 and the other the odd one. The
      // point-to-point entry names only the neighbour and the local address, so the stub entry
      // after it advertises the subnet.
      links.push_back({RouterID(j), subnet + (i < j ? 0 : 1), v2::kLinkPointToPoint, 0, 10, {}});
      links.push_back({subnet, 0xFFFFFFFE, v2::kLinkStub, 0, 10, {}});
    }
    if (OnLAN(i)) {
      uint32_t lan = 0xC0A80000u + static_cast<uint32_t>(LANHead(i)) * 8;
      links.push_back({lan + 1, lan + 1 + static_cast<uint32_t>(i % kLANEvery), v2::kLinkTransit, 0, 5, {}});
    }
    v2::LSAHeader h;
    h.LSID = h.AdvRouter = RouterID(i);
    h.SeqNumber = v2::kInitialSequenceNumber;
    // 20 bytes of header, 4 for flags and link count, then 12 per link: 144 bytes for an inner
    // router with ten links.
    std::vector<uint8_t> buf(24 + 12 * links.size());
    // Routers 0 and 1 are the border routers and the last router is the AS boundary router; the
    // summary and external LSAs below are advertised from these same routers.
    uint8_t flags = i < 2 ? v2::kRouterFlagB : i == kRouters - 1 ? v2::kRouterFlagE : 0;
    (void)v2::MarshalRouterLSA(buf, 0, flags, links, h);
    db->Install(buf);
    if (i % kLANEvery == 0) {
      std::vector<uint8_t> body;
      Put32(body, 0xFFFFFFF8);
      for (int k = 0; k < kLANSize; ++k) Put32(body, RouterID(i + k));
      uint32_t lan = 0xC0A80000u + static_cast<uint32_t>(i) * 8;
      // The LSID must equal the link ID in the members' transit links, as that is what ties them
      // to this network.
      db->Install(lsa(v2::kNetworkLSA, lan + 1, RouterID(i), body));
    }
  }
  for (int r = 0; r < kRoutes; ++r) {
    std::vector<uint8_t> body;
    Put32(body, 0xFFFFFF00);
    Put32(body, 20);
    db->Install(lsa(v2::kSummaryLSA, 0x64000000u + static_cast<uint32_t>(r) * 256, RouterID(r % 2), body));
    body.clear();
    Put32(body, 0xFFFFFF00);
    // The top bit marks a type 2 external metric; the low bits hold metric 20.
    Put32(body, 0x80000014);
    Put32(body, 0);
    Put32(body, 0);
    db->Install(lsa(v2::kASExternalLSA, 0xC6330000u + static_cast<uint32_t>(r) * 256, RouterID(kRouters - 1), body));
  }
  return db;
}

std::unique_ptr<v3::LSDB> BuildV3() {
  auto db = v3::NewLSDB(QuietLogger());
  auto lsa = [](uint16_t type, uint32_t lsid, uint32_t adv, const std::vector<uint8_t>& body) {
    v3::LSAHeader h;
    h.LSType = type;
    h.LSID = lsid;
    h.AdvRouter = adv;
    h.SeqNumber = v3::kInitialSequenceNumber;
    return Finish({}, h, body);
  };
  // A prefix of `words` 32-bit words: length, options, metric, address.
  auto prefix = [](std::vector<uint8_t>& body, int length, uint16_t metric, uint32_t hi, uint32_t lo) {
    body.push_back(static_cast<uint8_t>(length));
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(metric >> 8));
    body.push_back(static_cast<uint8_t>(metric));
    Put32(body, 0xFD000000u);
    Put32(body, hi);
    // A /64 needs two address words and a /128 all four; the words written must match the length
    // byte or the next prefix is read from the wrong place.
    if (length > 64) {
      Put32(body, 0);
      Put32(body, lo);
    }
  };
  for (int i = 0; i < kRouters; ++i) {
    std::vector<v3::RouterLink> links;
    std::vector<int> nbrs = GridNeighbours(i);
    for (size_t k = 0; k < nbrs.size(); ++k) {
      int j = nbrs[k];
      // Interface IDs: the position of the neighbour in each router's list, plus one.
      auto back = GridNeighbours(j);
      // The search succeeds for each pair because grid neighbourhood is symmetric. On the link
      // from router 1 to router 2 the local ID is 2, second in router 1's list, and the
      // neighbour's is 1.
      uint32_t nbr_if = static_cast<uint32_t>(std::find(back.begin(), back.end(), i) - back.begin()) + 1;
      links.push_back({v3::kLinkPointToPoint, 10, static_cast<uint32_t>(k) + 1, nbr_if, RouterID(j)});
    }
    // Grid links use IDs 1 to 4 at most, so 9 is free for the LAN; it is also the LSID of the
    // head's network LSA below.
    if (OnLAN(i)) links.push_back({v3::kLinkTransit, 5, 9, 9, RouterID(LANHead(i))});
    v3::LSAHeader h;
    h.AdvRouter = RouterID(i);
    h.SeqNumber = v3::kInitialSequenceNumber;
    std::vector<uint8_t> buf(24 + 16 * links.size());
    uint8_t flags = i < 2 ? v3::kRouterFlagB : i == kRouters - 1 ? v3::kRouterFlagE : 0;
    (void)v3::MarshalRouterLSA(buf, 0, flags, 0x13, links, h);
    db->Install(buf);

    // Bytes 0 and 1 are the prefix count, filled in once it is known; 0x2001 and the zero ID refer
    // to the router LSA of the same router.
    std::vector<uint8_t> body = {0, 0, 0x20, 0x01, 0, 0, 0, 0};
    Put32(body, RouterID(i));
    int count = 1;
    prefix(body, 128, 0, 0, static_cast<uint32_t>(i) + 1);
    for (int j : nbrs) {
      // Both ends of a link advertise the same /64: routers 0 and 1 both give fd00:0:1::/64. Link,
      // inter-area and external prefixes start at 0x10000, 0x20000 and 0x30000, so the three
      // ranges don't overlap.
      prefix(body, 64, 10, 0x10000u + static_cast<uint32_t>(LinkSubnet(std::min(i, j), std::max(i, j)) & 0xFFFFF), 0);
      ++count;
    }
    body[0] = static_cast<uint8_t>(count >> 8);
    body[1] = static_cast<uint8_t>(count);
    db->Install(lsa(v3::kIntraAreaPrefixLSA, 0, RouterID(i), body));
    if (i % kLANEvery == 0) {
      std::vector<uint8_t> net = {0, 0, 0, 0x13};
      for (int k = 0; k < kLANSize; ++k) Put32(net, RouterID(i + k));
      db->Install(lsa(v3::kNetworkLSA, 9, RouterID(i), net));
    }
  }
  for (int r = 0; r < kRoutes; ++r) {
    std::vector<uint8_t> body;
    Put32(body, 20);
    // The metric field of the prefix stays zero here because the metric is the word in front of
    // it.
    prefix(body, 64, 0, 0x20000u + static_cast<uint32_t>(r), 0);
    db->Install(lsa(v3::kInterAreaPrefixLSA, static_cast<uint32_t>(r), RouterID(r % 2), body));
    body.clear();
    Put32(body, 0x04000014);  // E bit, metric 20
    prefix(body, 64, 0, 0x30000u + static_cast<uint32_t>(r), 0);
    db->Install(lsa(v3::kASExternalLSA, static_cast<uint32_t>(r), RouterID(kRouters - 1), body));
  }
  return db;
}

void BM_ExtractTopology(benchmark::State& state) {
  // Built ahead of the loop, so filling the database isn't timed.
  auto db = BuildV2();
  size_t links = 0;
  for (auto _ : state) {
    auto t = lantix::topology::ExtractTopology(*db, "0.0.0.0");
    links = t.Links.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["routers"] = kRouters;
  state.counters["links"] = static_cast<double>(links);
  state.counters["lsas"] = static_cast<double>(db->Count());
}
BENCHMARK(BM_ExtractTopology)->Unit(benchmark::kMillisecond);

void BM_ExtractTopologyV3(benchmark::State& state) {
  auto db = BuildV3();
  size_t links = 0;
  for (auto _ : state) {
    auto t = lantix::topology::ExtractTopologyV3(*db, "0.0.0.0");
    links = t.Links.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["routers"] = kRouters;
  state.counters["links"] = static_cast<double>(links);
  state.counters["lsas"] = static_cast<double>(db->Count());
}
BENCHMARK(BM_ExtractTopologyV3)->Unit(benchmark::kMillisecond);

void BM_ExtractABRs(benchmark::State& state) {
  auto db = BuildV2();
  for (auto _ : state) benchmark::DoNotOptimize(lantix::topology::ExtractABRs(*db));
}
BENCHMARK(BM_ExtractABRs)->Unit(benchmark::kMillisecond);

void BM_ExtractABRsV3(benchmark::State& state) {
  auto db = BuildV3();
  for (auto _ : state) benchmark::DoNotOptimize(lantix::topology::ExtractABRsV3(*db));
}
BENCHMARK(BM_ExtractABRsV3)->Unit(benchmark::kMillisecond);

}  // namespace
