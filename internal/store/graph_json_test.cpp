#include "internal/store/graph_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

using Doc = nlohmann::ordered_json;

// The document form's compact text, as records were encoded before; nullopt when it
// refuses a text.
std::optional<std::string> DocumentText(const TopologyGraph& g) {
  try {
    Doc j = g;
    return j.dump(-1, ' ', false, Doc::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> DirectText(const TopologyGraph& g) {
  std::string out;
  if (!AppendGraphJSON(out, g)) return std::nullopt;
  return out;
}

Time T(const char* text) { return *ParseRFC3339(text); }

// One row of each kind with every field set, texts and times given.
TopologyGraph Full(const std::string& s, Time t) {
  TopologyGraph g;
  Device d;
  d.ID = s;
  d.RouterID = s;
  d.SystemID = s;
  d.Hostname = s;
  d.DNSName = s;
  d.Vendor = s;
  d.DeviceType = s;
  d.Model = s;
  d.Platform = s;
  d.SoftwareVersion = s;
  d.SysObjectID = s;
  d.IsOSPFABR = d.IsISISL1L2 = d.IsABR = d.IsASBR = d.IsCollector = true;
  d.ProtocolsSupported = {0, 1, 65535};
  d.CrawlDepth = -3;
  d.FirstSeen = t;
  d.LastSeen = t + std::chrono::nanoseconds(1);
  d.CreatedAt = t - std::chrono::seconds(1);
  d.UpdatedAt = t + std::chrono::milliseconds(250);
  d.ManagementIP = s;
  d.ManagementIPSource = s;
  d.EvidenceSource = s;
  g.Devices = {d, d};
  Link l;
  l.ID = l.SourceDeviceID = l.DestDeviceID = s;
  l.SourceInterfaceID = l.DestInterfaceID = l.SegmentKey = l.ReportedByCollectorID = s;
  l.CostForward = INT_MIN;
  l.CostReverse = INT_MAX;
  l.LinkType = l.State = l.AreaID = l.EvidenceSource = s;
  l.FirstSeen = l.LastSeen = l.CreatedAt = l.UpdatedAt = t;
  g.Links = {l};
  StubNetwork n;
  n.ID = n.Network = n.DeviceID = n.AreaID = s;
  n.Cost = 7;
  n.ReportedByCollectorID = s;
  n.FirstSeen = n.LastSeen = t;
  g.StubNetworks = {n};
  DeviceAreaMembership m;
  m.ID = m.DeviceID = m.AreaID = m.AreaLabel = m.AreaType = m.Role = s;
  m.NoTransit = true;
  m.Protocol = m.ProcessID = m.ProtocolInstanceID = m.AddressFamily = s;
  g.Memberships = {m};
  Interface i;
  i.ID = i.DeviceID = i.AreaID = i.IPAddress = i.Mask = i.IPv6Address = s;
  i.IPv6PrefixLen = 64;
  i.PeerID = i.PeerSystemID = s;
  i.Cost = 10;
  i.LinkType = i.Source = s;
  i.IfIndex = 3;
  i.IfName = i.IfDescr = i.IfAlias = s;
  i.SpeedMbps = INT64_MAX;
  i.IfMtu = 1500;
  i.DNSName = s;
  i.OSPFHelloInterval = 10;
  i.OSPFDeadInterval = 40;
  i.OSPFAuthType = i.OSPFNetworkType = s;
  i.ISISHelloInterval = 3;
  i.ISISHoldTime = 9;
  i.ISISMetric = INT64_MIN;
  i.ISISCircuitType = i.ISISLevel = s;
  i.ISISPriority = 64;
  i.FirstSeen = i.LastSeen = t;
  g.Interfaces = {i, i};
  return g;
}

// Rows whose optional members are all absent or empty, and optionals that are set to
// an empty text or zero (those are written).
TopologyGraph Sparse() {
  TopologyGraph g;
  g.Devices.resize(2);
  g.Links.resize(1);
  g.Links[0].SourceInterfaceID = "";
  g.Links[0].SegmentKey = "";
  g.StubNetworks.resize(1);
  g.StubNetworks[0].ReportedByCollectorID = "";
  g.Memberships.resize(1);
  g.Interfaces.resize(1);
  g.Interfaces[0].IfIndex = 0;
  g.Interfaces[0].ISISMetric = 0;
  return g;
}

TEST(GraphJSON, SameBytesAsTheDocumentForm) {
  const Time now = Now();
  struct Case {
    const char* name;
    TopologyGraph graph;
  } cases[] = {
      {"empty graph", TopologyGraph{}},
      {"only devices", [] {
         TopologyGraph g;
         g.Devices.resize(1);
         return g;
       }()},
      {"sparse rows", Sparse()},
      {"plain texts, now", Full("10.0.0.1", now)},
      {"empty texts, the zero time", Full("", Time{})},
      {"quotes, backslashes, every control character",
       Full(std::string("a\"b\\c/d\x7f") + std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f", 9), now)},
      {"two-, three- and four-byte characters", Full("é ñ — 東京 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf", now)},
      {"whole seconds", Full("x", T("2026-03-01T00:00:00Z"))},
      {"nanoseconds", Full("x", T("2026-12-31T23:59:59.123456789Z"))},
      {"trailing zeros of the fraction", Full("x", T("2026-06-15T12:30:45.100Z"))},
      {"before 1970", Full("x", Time{} - std::chrono::nanoseconds(1))},
      {"early year", Full("x", T("1678-01-01T00:00:00.5Z"))},
      {"late year", Full("x", T("2261-12-31T23:59:59.999999999Z"))},
  };
  for (const auto& c : cases) {
    auto want = DocumentText(c.graph);
    ASSERT_TRUE(want) << c.name;
    auto got = DirectText(c.graph);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
  }
}

// Whether every object in `j`, at any depth, lists its keys shorter first, then
// byte-wise; `where` names the first one that does not.
bool KeysInStoredOrder(const Doc& j, std::string& where) {
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!KeysInStoredOrder(e, where)) return false;
    }
    return true;
  }
  if (!j.is_object()) return true;
  const std::string* prev = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (prev && (prev->size() > k.size() || (prev->size() == k.size() && *prev >= k))) {
      where = *prev + " before " + k;
      return false;
    }
    prev = &k;
    if (!KeysInStoredOrder(it.value(), where)) return false;
  }
  return true;
}

// The stored key order writes the same members with the same values, each object's
// keys sorted as the server keeps them, and refuses the same texts.
TEST(GraphJSON, StoredKeyOrderWritesTheSameMembersSorted) {
  struct Case {
    const char* name;
    TopologyGraph graph;
  } cases[] = {
      {"empty graph", TopologyGraph{}},
      {"sparse rows", Sparse()},
      {"plain texts, now", Full("10.0.0.1", Now())},
      {"empty texts, the zero time", Full("", Time{})},
      {"quotes, backslashes, commas and braces in texts", Full("a\"b\\c,{\"k\":1},\"z\"", Now())},
      {"two-, three- and four-byte characters", Full("é ñ — 東京 \xf0\x9f\x98\x80", Now())},
  };
  for (const auto& c : cases) {
    auto fields = DocumentText(c.graph);
    ASSERT_TRUE(fields) << c.name;
    std::string stored;
    ASSERT_TRUE(AppendGraphJSON(stored, c.graph, GraphKeyOrder::kStored)) << c.name;
    EXPECT_EQ(stored.size(), fields->size()) << c.name;
    // Equal as documents whose objects are compared regardless of key order.
    EXPECT_EQ(nlohmann::json::parse(stored), nlohmann::json::parse(*fields)) << c.name;
    std::string where;
    EXPECT_TRUE(KeysInStoredOrder(Doc::parse(stored), where)) << c.name << ": " << where;
  }
  TopologyGraph bad = Full("x", Now());
  bad.Interfaces[1].IfAlias = "\xc3";
  std::string out;
  EXPECT_FALSE(AppendGraphJSON(out, bad, GraphKeyOrder::kStored));
}

// A record large enough to be written in pieces by several threads: the pieces join
// into the same bytes as the document form, in both key orders, and a bad text in
// any piece is refused.
TEST(GraphJSON, ALargeRecordWrittenInPiecesGivesTheSameBytes) {
  const Time t0 = T("2026-05-01T10:00:00.25Z");
  TopologyGraph g;
  for (int n = 0; n < 1500; ++n) {
    TopologyGraph one = Full(fmt::format("r{}-\"é\"", n), t0 + std::chrono::microseconds(n % 7));
    if (n % 3 == 0) one = Sparse();  // rows with members left out among the full ones
    g.Devices.push_back(one.Devices[0]);
    g.Links.push_back(one.Links[0]);
    g.StubNetworks.push_back(one.StubNetworks[0]);
    g.Memberships.push_back(one.Memberships[0]);
    g.Interfaces.push_back(one.Interfaces[0]);
    g.Interfaces.push_back(one.Interfaces[0]);
  }
  auto want = DocumentText(g);
  ASSERT_TRUE(want);
  auto got = DirectText(g);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
  std::string stored;
  ASSERT_TRUE(AppendGraphJSON(stored, g, GraphKeyOrder::kStored));
  EXPECT_EQ(nlohmann::json::parse(stored), nlohmann::json::parse(*want));
  std::string where;
  EXPECT_TRUE(KeysInStoredOrder(Doc::parse(stored), where)) << where;

  for (size_t at : {size_t{0}, g.Interfaces.size() / 2, g.Interfaces.size() - 1}) {
    TopologyGraph bad = g;
    bad.Interfaces[at].IfAlias = "\xc3";
    std::string out;
    EXPECT_FALSE(AppendGraphJSON(out, bad)) << "interface " << at;
    out.clear();
    EXPECT_FALSE(AppendGraphJSON(out, bad, GraphKeyOrder::kStored)) << "interface " << at;
  }
}

TEST(GraphJSON, AppendsAfterWhatTheTextHolds) {
  std::string out = "prefix:";
  ASSERT_TRUE(AppendGraphJSON(out, Sparse()));
  EXPECT_EQ(out, "prefix:" + *DocumentText(Sparse()));
}

// Random byte strings, valid UTF-8 or not: the direct form refuses exactly the texts
// the document form refuses, and writes the same bytes for the rest.
TEST(GraphJSON, RefusesTheTextsTheDocumentFormRefuses) {
  std::mt19937 rng(67);
  // Bytes drawn mostly from the edges of the UTF-8 ranges.
  const unsigned char edges[] = {0x00, 0x1f, 0x20, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1,
                                 0xf3, 0xf4, 0xf5, 0xff, 'a'};
  int refused = 0, written = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) {
      s += static_cast<char>(rng() % 3 ? edges[rng() % sizeof edges] : rng() % 256);
    }
    TopologyGraph g;
    g.Devices.resize(1);
    g.Devices[0].Hostname = s;
    auto want = DocumentText(g);
    auto got = DirectText(g);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(s);
    if (want) {
      EXPECT_EQ(*got, *want) << testing::PrintToString(s);
      ++written;
    } else {
      ++refused;
    }
  }
  // Both outcomes were met many times, so the comparison covered each of them.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(written, 1000);
}

TEST(GraphJSON, ATextCutShortOrOverlongIsRefused) {
  for (const char* bad : {"\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xff", "ok\x80"}) {
    TopologyGraph g;
    g.Links.resize(1);
    g.Links[0].SegmentKey = bad;
    EXPECT_FALSE(DirectText(g)) << testing::PrintToString(std::string(bad));
    EXPECT_FALSE(DocumentText(g)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace lantix::store
