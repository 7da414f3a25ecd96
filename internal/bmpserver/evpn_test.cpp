#include <gtest/gtest.h>

#include "internal/bgp/testwire.h"
#include "internal/bmpserver/server_test_support.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::bmpserver {
namespace {

using namespace bgp::testwire;
using testing::Client;
using testing::ServerTest;
using namespace std::chrono_literals;

// A Route Monitoring message from peer 192.0.2.7 (AS 65020, post-policy) carrying
// one UPDATE with only `attrs`.
std::vector<uint8_t> RouteMonitoring(const Bytes& attrs) {
  Bytes hdr = Cat({{0, 0x40}, Bytes(8, 0), Bytes(12, 0), Hex("c0000207"), U32(65020), Hex("c0000207"), U32(1), U32(0)});
  return testing::BMPMessage(0, Cat({hdr, BGPMessage(2, UpdateBody({}, attrs, {}))}));
}

// An inclusive-multicast route (type 3) of RD 65020:300 and Ethernet Tag `tag`.
Bytes IMET(uint32_t tag) { return Cat({{3, 17}, Hex("0000 fdfc 0000012c"), U32(tag), {32}, Hex("c000020c")}); }

Bytes Reach(std::initializer_list<uint32_t> tags) {
  Bytes nlri;
  for (uint32_t t : tags) nlri = Cat({nlri, IMET(t)});
  return Cat({Attr(0x40, 1, Hex("00")), Attr(0x40, 2, Hex("0201 0000fdfc")),
              Attr(0x80, 14, Cat({Hex("0019 46 04 c000020c 00"), nlri})),
              // Encapsulation community, VXLAN; a route target 65020:300.
              Attr(0xc0, 16, Hex("030c000000000008 0002fdfc0000012c"))});
}
Bytes Unreach(std::initializer_list<uint32_t> tags) {
  Bytes nlri;
  for (uint32_t t : tags) nlri = Cat({nlri, IMET(t)});
  return Attr(0x80, 15, Cat({Hex("0019 46"), nlri}));
}

class EVPNLaneTest : public ServerTest {};

// The cap counts distinct routes: a repeated announcement is no new route, a
// withdrawal frees its place, and the latch stays once the cap was hit.
TEST_F(EVPNLaneTest, CapCountsDistinctRoutes) {
  auto t = Target("127.0.0.2", 65000, [](store::BMPTarget& t) { t.MaxEVPNRoutes = 2; });
  StartServer({});
  Client cl("127.0.0.2", addr);
  struct Step {
    Bytes attrs;
    std::vector<uint32_t> want_tags;  // routes in the batch, in order
    std::vector<bool> withdrawn;
    bool truncated;
  } steps[] = {
      {Reach({1, 2, 3}), {1, 2}, {false, false}, true},   // the third passes the cap
      {Reach({1, 2}), {1, 2}, {false, false}, true},      // the same two again: kept
      {Unreach({1}), {1}, {true}, true},                  // one place free
      {Reach({3}), {3}, {false}, true},                   // taken by a new route
      {Reach({4}), {}, {}, true},                         // full again: empty batch, latched
  };
  ASSERT_TRUE(cl.Send(testing::Initiation("evpn-router")));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(cl.Send(RouteMonitoring(steps[i].attrs)));
    ASSERT_TRUE(rec.WaitFor([&] { return rec.With("lantix.evpn.rib.").size() == i + 1; }, 60s));
    auto b = bus::DecodeJSON<bus::EVPNRouteBatch>(rec.With("lantix.evpn.rib.")[i].second);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Truncated, steps[i].truncated);
    EXPECT_EQ(b->TargetID, t.ID);
    ASSERT_EQ(b->Routes.size(), steps[i].want_tags.size());
    for (size_t k = 0; k < b->Routes.size(); ++k) {
      const auto& r = b->Routes[k];
      EXPECT_EQ(r.EthernetTag, steps[i].want_tags[k]);
      EXPECT_EQ(r.IsWithdrawn, steps[i].withdrawn[k]);
      EXPECT_EQ(r.RouteType, 3);
      EXPECT_EQ(r.RD, "65020:300");
      EXPECT_EQ(r.IP, "192.0.2.12");
      EXPECT_EQ(r.NextHop, r.IsWithdrawn ? "" : "192.0.2.12");  // a withdrawal-only UPDATE has no next hop
      EXPECT_EQ(r.PeerIP, "192.0.2.7");
      if (!r.IsWithdrawn) {
        EXPECT_EQ(r.Encap, "vxlan");
        EXPECT_EQ(r.RTs, std::vector<std::string>{"65020:300"});
      }
    }
  }
  EXPECT_TRUE(rec.With("lantix.bgp.rib.").empty());
}

}  // namespace
}  // namespace lantix::bmpserver
