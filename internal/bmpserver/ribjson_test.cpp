/*
 * Checks the text and JSON forms of received routes, and the live prefix set, against slower or
 * simpler references. Recorded BMP streams are parsed into header and UPDATE pairs, which go
 * through the direct encoder and through built records plus the generic encoder, and the bytes
 * must match. A synthetic large UPDATE covers the cutting of batches, fixed inputs cover the small
 * formatters, and seeded random operations compare the prefix set with a standard ordered set.
 */
#include "internal/bmpserver/ribjson.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "internal/bgp/testwire.h"
#include "internal/bmpserver/evpn.h"
#include "internal/bmpserver/impl.h"
#include "internal/bus/json.h"
#include "internal/testutil/testutil.h"

namespace lantix::bmpserver {
namespace {

namespace fs = std::filesystem;
using bgp::testwire::Bytes;

// A file that cannot be opened gives an empty vector, not an error, so the caller checks that the
// recording exists.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every UPDATE of the recorded streams, read as the server reads it.
std::vector<std::pair<bmp::PerPeerHeader, bgp::UpdatePtr>> RecordedUpdates(const std::string& name) {
  std::vector<std::pair<bmp::PerPeerHeader, bgp::UpdatePtr>> out;
  auto data = ReadFile(testutil::SourceDir() + "/testdata/bmp/" + name);
  bmp::MemoryStream s(data);
  bmp::Reader r(s, 1 << 20);
  for (;;) {
    auto m = r.ReadMessage();
    // The end of the stream and a read error both end the loop, so a damaged recording just yields
    // fewer UPDATEs; the route total checked by the caller guards against too few.
    if (!m) break;
    if (m->Type != bmp::kRouteMonitoring) continue;
    auto body = m->Body();
    auto hdr = bmp::ParsePerPeerHeader(body);
    if (!hdr) continue;
    // The AS number width comes from the header's flag. No ADD-PATH set is passed, because no
    // per-peer state is kept here.
    auto rm = bmp::ParseRouteMonitoring(body.subspan(bmp::kPerPeerHeaderLen), !hdr->IsLegacyASPath(), nullptr, *hdr);
    if (!rm || !rm->Update) continue;
    out.emplace_back(*hdr, std::move(rm->Update));
  }
  return out;
}

// The hand-written encoder writes exactly what the generic encoder writes for the
// records buildRIBUpdates makes, for every recorded UPDATE.
TEST(RIBJSON, HandEncoderEqualsGenericEncoderOnRecordedUpdates) {
  size_t routes = 0;
  for (const char* name : {"frr.bmp", "gobgp.bmp"}) {
    ASSERT_TRUE(fs::exists(testutil::SourceDir() + "/testdata/bmp/" + name)) << "missing recordings " << testutil::SourceDir() + "/testdata/bmp/" + name;
    // Two sessions' headers in turn: the encoder keeps the text of the last one.
    const RIBBatchHeader heads[] = {{"net \"one\"\n", 65001, "127.0.0.2", "3f1c-target", Now()},
                                    {"net-25714-1", 65010, "198.18.2.1", "1aa7bd33-962b-4ac9-ab0f-4c43c86bb0ce", Now()}};
    int turn = 0;
    for (const auto& [hdr, u] : RecordedUpdates(name)) {
      const RIBBatchHeader& h = heads[turn++ % 2];
      std::string peer = hdr.PeerAddress.String();
      std::string af = addressFamilyFromUpdate(*u);
      for (const std::string db_id : {"", "peer-row-7"}) {
        std::vector<std::string> out;
        // The limit is far above what these UPDATEs need, so that one payload can be compared
        // whole with the generic encoder's single text.
        size_t n = EncodeRIBBatches(h, *u, peer, hdr.PeerAS, af, db_id, hdr.PeerType == 3, 1 << 20, out);
        auto built = buildRIBUpdates(*u, peer, hdr.PeerAS, af, db_id, hdr);
        ASSERT_EQ(n, built.size());
        // An UPDATE without routes, such as an End-of-RIB, must produce no payload at all rather
        // than a batch with an empty list.
        if (built.empty()) {
          EXPECT_TRUE(out.empty());
          continue;
        }
        ASSERT_EQ(out.size(), 1u);
        bus::BGPRIBUpdateBatch b{"bgp.rib.update", h.Timestamp, std::string(h.Network), h.ASN, std::string(h.RouterIP),
                                  std::string(h.TargetID), built};
        EXPECT_EQ(out[0], bus::EncodeJSON(b));
        // The record-based entry point is held to the same bytes as the one that reads the UPDATE
        // directly.
        EXPECT_EQ(EncodeRIBBatch(b), bus::EncodeJSON(b));
        routes += n;
      }
    }
  }
  // Without this, recordings that parse to nothing would let the comparison pass having compared
  // nothing.
  EXPECT_GT(routes, 100u);
}

// One packed UPDATE of 1,000 prefixes cut below a small payload limit: every payload
// is within the limit and decodes, and together they hold every route once, in order.
TEST(RIBJSON, BatchesAreCutByEncodedSize) {
  auto u = bgp::GetUpdate();
  u->OriginSet = true;
  u->NextHopSet = true;
  u->NextHop = {192, 0, 2, 1};
  u->ASPath = {{bgp::kASSequence, {65001, 65002}}};
  for (int i = 0; i < 1000; ++i) {
    bgp::Prefix p;
    p.IP = {10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0};
    p.Length = 24;
    p.PathID = static_cast<uint32_t>(i % 3);
    u->NLRI.push_back(p);
  }
  bgp::Prefix w;
  w.IP = {172, 16, 0, 0};
  w.Length = 12;
  // Classic withdrawals follow the announcements in the output, so this one must come back as the
  // last record, index 1000.
  u->WithdrawnRoutes.push_back(w);
  RIBBatchHeader h{"default", 0, "127.0.0.2", "", Now()};
  for (size_t limit : {size_t{4096}, size_t{20000}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> out;
    ASSERT_EQ(EncodeRIBBatches(h, *u, "192.0.2.9", 65002, "ipv4", "", false, limit, out), 1001u);
    std::vector<bus::BGPRIBUpdate> all;
    for (const auto& p : out) {
      EXPECT_LE(p.size(), limit);
      auto b = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(p);
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_FALSE(b->Updates.empty());
      all.insert(all.end(), b->Updates.begin(), b->Updates.end());
    }
    // The two smaller limits must force a cut, while at 1 MiB everything must stay in one payload.
    EXPECT_EQ(out.size() > 1, limit < (size_t{1} << 20));
    ASSERT_EQ(all.size(), 1001u);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(all[i].Prefix, fmt::format("10.{}.{}.0/24", i >> 8, i & 255));
      EXPECT_EQ(all[i].PathID, static_cast<uint32_t>(i % 3));
    }
    EXPECT_TRUE(all[1000].IsWithdrawn);
  }
}

TEST(RIBJSON, TextForms) {
  EXPECT_EQ(formatCommunities({0xFFFFFF01, (65002u << 16) | 100}), "65535:65281 65002:100");
  // The last bytes of the first value, 0x00C8, give 200. The second has a layout with no text form
  // of its own and falls back to all eight bytes in hex.
  EXPECT_EQ(formatExtCommunities({0x0102C000020100C8ULL, 0x0300000000000001ULL, 0x0002FDE800000064ULL}),
            "2:192.0.2.1:200 0x0300000000000001 0:65000:100");
  EXPECT_EQ(formatLargeCommunities({{65000, 1, 2}}), "65000:1:2");
  EXPECT_EQ(originString(0), "igp");
  EXPECT_EQ(originString(2), "incomplete");
  EXPECT_EQ(afiSafiToString(25, 70), "l2vpn-evpn");
  EXPECT_EQ(afiSafiToString(3, 9), "afi3-safi9");
  // A VPN next hop: an 8-byte route distinguisher comes first and must be skipped to reach the
  // IPv4 address.
  Bytes rd12 = bgp::testwire::Hex("0000000000000000 c0000201");
  EXPECT_EQ(parseMPNextHop(rd12, 1), "192.0.2.1");
  // A 32-byte IPv6 next hop holds a global address and then a link-local one; only the global one
  // is reported.
  Bytes v6x2(32, 0);
  v6x2[0] = 0x20, v6x2[1] = 0x01, v6x2[2] = 0x0d, v6x2[3] = 0xb8, v6x2[15] = 1, v6x2[16] = 0xfe, v6x2[17] = 0x80;
  EXPECT_EQ(parseMPNextHop(v6x2, 2), "2001:db8::1");
  EXPECT_EQ(parseMPNextHop(bgp::testwire::Hex("0102"), 1), "");
  // The first two bytes select the layout: 1 is an IPv4 address and a 2-byte number, 0 a 2-byte AS
  // and a 4-byte number, and an unknown type prints as plain hex.
  EXPECT_EQ(formatRD({0, 1, 10, 0, 0, 1, 0, 100}), "10.0.0.1:100");
  EXPECT_EQ(formatRD({0, 0, 0xFD, 0xE8, 0, 0, 0, 100}), "65000:100");
  EXPECT_EQ(formatRD({0, 9, 1, 2, 3, 4, 5, 6}), "0009010203040506");
  EXPECT_EQ(formatESI({}), "");
  EXPECT_EQ(formatESI({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}), "0011:2233:4455:6677:8899");
  // The first value carries a 4-byte AS, 0x00010000 or 65536. The third is not a route target and
  // is left out.
  EXPECT_EQ(extractRouteTargets({0x020200010000000AULL, 0x0002FDE800000064ULL, 0x030C000000000008ULL}),
            (std::vector<std::string>{"65536:10", "65000:100"}));

  auto eor = bgp::GetUpdate();
  EXPECT_TRUE(isEndOfRIB(*eor));
  eor->MPUnreach = bgp::MPUnreachNLRI{};
  eor->MPUnreach->AFI = 2;
  eor->MPUnreach->SAFI = 1;
  // A next hop alone does not stop an UPDATE from being an End-of-RIB, but the origin set further
  // down does.
  eor->NextHopSet = true;
  EXPECT_TRUE(isEndOfRIB(*eor));
  EXPECT_EQ(addressFamilyFromUpdate(*eor), "ipv6");
  eor->OriginSet = true;
  EXPECT_FALSE(isEndOfRIB(*eor));
}

// The live prefix sets against an ordered set under random adds and removes,
// IPv4 with small and large path identifiers and IPv6.
TEST(PrefixSet, AgreesWithOrderedSet) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  PrefixSet s;
  std::set<std::tuple<bool, std::array<uint8_t, 16>, uint8_t, uint32_t>> want;
  for (int i = 0; i < 200000; ++i) {
    bgp::Prefix p;
    p.IsIPv6 = rng() % 4 == 0;
    // The narrow value ranges make repeated adds and successful removes frequent.
    p.IP[0] = static_cast<uint8_t>(rng() % 4);
    p.IP[1] = static_cast<uint8_t>(rng() % 64);
    p.IP[p.IsIPv6 ? 15 : 3] = static_cast<uint8_t>(rng() % 8);
    // Lengths run from 48 to 128 for IPv6 and from 8 to 32 for IPv4. Address bits beyond the
    // length are not cleared, so prefixes differing only there count as different members.
    p.Length = static_cast<uint8_t>(p.IsIPv6 ? 48 + rng() % 81 : 8 + rng() % 25);
    // About one identifier in five starts at 2^26, the rest are 0 to 2.
    p.PathID = rng() % 5 == 0 ? (1u << 26) + rng() % 3 : rng() % 3;
    auto key = std::make_tuple(p.IsIPv6, p.IP, p.Length, p.PathID);
    if (rng() % 3 == 0) {
      // The results matter as much as the contents: the session's route counters move by what Add
      // and Remove return.
      ASSERT_EQ(s.Remove(p), want.erase(key) == 1);
    } else {
      ASSERT_EQ(s.Add(p), want.insert(key).second);
    }
    ASSERT_EQ(s.size(), want.size());
  }
  // Walking the set gives back every member as it was added.
  std::set<std::tuple<bool, std::array<uint8_t, 16>, uint8_t, uint32_t>> walked;
  s.ForEach([&](const bgp::Prefix& p) { walked.insert(std::make_tuple(p.IsIPv6, p.IP, p.Length, p.PathID)); });
  EXPECT_EQ(walked, want);
}

// The batch timestamp against the general formatter, over times that cross seconds
// (its date part is kept per second), fractions with trailing zeros, and old dates.
TEST(RIBJSON, TimestampTextEqualsRFC3339Formatter) {
  using namespace std::chrono;
  const Time base = Time(seconds(1766100000));
  // Going back to the base second after a later one shows that the kept date part is rebuilt. The
  // last two entries are a time before 1970 with a fraction, and the final second of year 9999.
  const Time times[] = {Time{},
                        base,
                        base + nanoseconds(1),
                        base + nanoseconds(120000000),
                        base + nanoseconds(999999999),
                        base + seconds(1),
                        base + seconds(1) + nanoseconds(5000),
                        base,
                        Time(seconds(-86399)) + nanoseconds(250),
                        Time(seconds(253402300799))};
  for (Time t : times) {
    // The leading character shows that the text is appended and that earlier contents survive.
    std::string out = "x";
    appendRFC3339(out, t);
    EXPECT_EQ(out, "x" + FormatRFC3339(t)) << t.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace lantix::bmpserver
