// OSPFv2 keyed MD5 end to end: the `lantix collector` process against frr's ospfd
// with the same key, with a wrong key, and with packets from a source that is not the
// router.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

constexpr const char* kKey = "e2e-md5-key";
// An address of r1 outside OSPF (on its underlay link); r1 routes packets from it to
// the collector into the tunnel. (A second address on the tunnel itself would not do:
// frr then sends its own Hellos from it too.)
constexpr const char* kStranger = "198.18.66.5";

std::string NeighborState(Lab& lab, const std::string& rid) {
  auto j = lab.VtyshJSON("r1", "show ip ospf neighbor json");
  if (!j || !j->contains("neighbors") || !(*j)["neighbors"].contains(rid)) return "";
  const auto& n = (*j)["neighbors"][rid];
  return n.is_array() && !n.empty() ? n[0].value("nbrState", "") : "";
}

// Lines of `text` that hold every one of `parts`.
size_t CountLines(const std::string& text, std::initializer_list<std::string> parts) {
  size_t n = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// Hellos r1 has sent on its tunnel interface so far.
int64_t HellosSent(Lab& lab) {
  auto j = lab.VtyshJSON("r1", "show ip ospf interface traffic json");
  if (!j) return -1;
  for (const auto& [name, v] : j->items()) {
    if (name.starts_with(kTunnelDev)) return v.value("helloOut", int64_t{-1});
  }
  if (j->contains("interfaces")) {
    for (const auto& [name, v] : (*j)["interfaces"].items()) {
      if (name.starts_with(kTunnelDev)) return v.value("helloOut", int64_t{-1});
    }
  }
  return -1;
}

TEST(OSPFv2AuthEndToEnd, KeyedMD5RightKeyWrongKeyAndStrangers) {
  std::string reason = SkipReason();
  if (!reason.empty()) {
    LANTIX_MISSING_PEER() << reason;
  }
  Lab lab("v2auth");
  OSPFv2LabOptions lo;
  lo.md5_key = kKey;
  auto built = BuildOSPFv2Lab(lab, lo);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(lab.AddAddress("r1", "ul", std::string(kStranger) + "/32").has_value());

  CollectorFileOptions co;
  co.network = "e2eauth" + std::to_string(getpid());
  co.md5_key = kKey;
  auto good = lab.WriteFile("good.yaml", OSPFv2CollectorFile(co));
  co.md5_key = "not-the-key";
  auto bad = lab.WriteFile("bad.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(good.has_value() && bad.has_value());

  // The same key on both sides: Full, and frr lists the collector.
  auto col = lab.StartLantix("col", "good", {"collector", "-c", *good});
  ASSERT_TRUE(col.has_value());
  ASSERT_TRUE(WaitUntil([&] { return NeighborState(lab, kCollectorRID).starts_with("Full"); }, 30s))
      << lab.Vtysh("r1", {"show ip ospf neighbor"}).output << (*col)->Stderr().substr(0, 8000);
  EXPECT_TRUE((*col)->WaitForOutput("FULL adjacency established!", 60s));
  EXPECT_EQ(CountLines((*col)->Stderr(), {"auth verification failed"}), 0u);

  // Unauthenticated Hellos from another address on the router's side: refused, with
  // one throttled warning for that source however many arrive; the adjacency with
  // the router stays, and the stranger never becomes a neighbour.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(lab.SendRawIPv4("r1", kStranger, kCollectorTunnelIP, 89, OSPFv2Hello("198.18.64.9")).has_value());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE((*col)->WaitForOutput(kStranger, 60s)) << (*col)->Stderr().substr(0, 8000);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountLines((*col)->Stderr(), {"auth verification failed", kStranger}), 1u);
  EXPECT_EQ(CountLines((*col)->Stderr(), {"198.18.64.9"}), 0u) << "the stranger got past authentication";
  EXPECT_TRUE(NeighborState(lab, kCollectorRID).starts_with("Full"));
  EXPECT_EQ((*col)->Stop(), 0);

  // A wrong key: frr and the collector each refuse the other's Hellos, so no
  // adjacency forms; the collector warns once for the router's address while the
  // router keeps sending.
  auto wrong = lab.StartLantix("col", "bad", {"collector", "-c", *bad});
  ASSERT_TRUE(wrong.has_value());
  ASSERT_TRUE((*wrong)->WaitForOutput("collector started, sending Hellos", 60s)) << (*wrong)->Stderr();
  const int64_t hellos_before = HellosSent(lab);
  ASSERT_GE(hellos_before, 0) << lab.Vtysh("r1", {"show ip ospf interface traffic json"}).output;
  std::this_thread::sleep_for(8s);
  const int64_t hellos_after = HellosSent(lab);
  const std::string log = (*wrong)->Stderr();
  EXPECT_EQ(log.find("FULL adjacency established!"), std::string::npos);
  EXPECT_EQ(CountLines(log, {"received Hello"}), 0u) << "a Hello with the wrong key was taken";
  EXPECT_EQ(CountLines(log, {"auth verification failed", kR1TunnelIP}), 1u) << log.substr(0, 8000);
  EXPECT_GE(hellos_after - hellos_before, 5) << "frr sent too few Hellos for the check";
  // frr held the collector as Full from the first run at most until its dead interval;
  // now it must not see it come back.
  EXPECT_TRUE(WaitUntil([&] { return NeighborState(lab, kCollectorRID).empty(); }, 60s))
      << lab.Vtysh("r1", {"show ip ospf neighbor"}).output;
  EXPECT_TRUE((*wrong)->Running());
  EXPECT_EQ((*wrong)->Stop(), 0);
}

}  // namespace
}  // namespace lantix::e2e
