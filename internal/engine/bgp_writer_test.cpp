// The scope writer's lanes: a prefix's writes commit in the order they were handed
// over, a lane held up by a slow statement holds up no other lane, a delta is done only
// when every lane wrote its part, and a part that fails fails its whole delta.
#include "internal/engine/bgp_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lantix::engine {
namespace {

using namespace std::chrono_literals;

store::BGPBestPath Best(const std::string& prefix, int version) {
  store::BGPBestPath p;
  p.Prefix = prefix;
  p.DeviceID = "dev";
  p.ASPath = std::to_string(version);
  return p;
}

store::BGPRIBEntry RIB(const std::string& prefix, int version) {
  store::BGPRIBEntry e;
  e.PeerID = "peer";
  e.Prefix = prefix;
  e.ASPath = std::to_string(version);
  return e;
}

// What the lanes were given, and a way to hold one prefix's lane.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> bestVersions, ribVersions;  // per prefix, in commit order
  std::string holdPrefix;  // a lane whose transaction holds this prefix waits ...
  bool held = false, release = false;
  std::string failPrefix;  // ... a transaction holding this prefix fails

  void write(std::vector<bgpQueuedDelta>& items) {
    std::unique_lock lock(mu);
    bool fail = false, hold = false;
    for (const auto& it : items) {
      for (const auto& u : it.delta.upserts) {
        fail = fail || u.Prefix == failPrefix;
        hold = hold || u.Prefix == holdPrefix;
      }
    }
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    for (auto& it : items) {
      it.ok = !fail;
      if (fail) continue;
      for (const auto& u : it.delta.upserts) bestVersions[u.Prefix].push_back(std::stoi(u.ASPath));
      for (const auto& e : it.delta.rib) ribVersions[e.Prefix].push_back(std::stoi(e.ASPath));
    }
  }
};

std::vector<std::string> Prefixes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  return out;
}

TEST(BGPScopeWriter, EachPrefixCommitsInOrderAndEveryLaneIsWaitedFor) {
  for (size_t lanes : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(lanes);
    Recorder rec;
    const auto prefixes = Prefixes(64);
    {
      // Small transactions, so that the lanes take the deltas in many steps.
      bgpScopeWriter w([&](std::vector<bgpQueuedDelta>& items) { rec.write(items); }, 1 << 20, 16, lanes);
      uint64_t last = 0;
      for (int version = 1; version <= 20; ++version) {
        bgpDelta d;
        for (const auto& p : prefixes) {
          d.upserts.push_back(Best(p, version));
          d.rib.push_back(RIB(p, version));
        }
        auto outcome = std::make_shared<bool>(false);
        bgpWriteTicket t(w);
        last = t.fill("as", "rd", std::move(d), nullptr, outcome);
        if (version % 7 == 0) {
          w.waitFor(last);
          EXPECT_TRUE(*outcome);
          std::lock_guard lock(rec.mu);
          for (const auto& p : prefixes) ASSERT_EQ(rec.bestVersions[p].back(), version) << p;
        }
      }
      w.flush();
      std::lock_guard lock(rec.mu);
      for (const auto& p : prefixes) {
        // Merged transactions may skip a version a later one replaced, never reorder.
        const auto& v = rec.bestVersions[p];
        ASSERT_FALSE(v.empty()) << p;
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << p;
        EXPECT_EQ(v.back(), 20) << p;
        EXPECT_EQ(rec.ribVersions[p], v) << p << ": best paths and RIB rows of a prefix go together";
      }
    }
  }
}

TEST(BGPScopeWriter, AHeldLaneHoldsOnlyItsPrefixesAndAFailedPartFailsTheDelta) {
  constexpr size_t kLanes = 4;
  Recorder rec;
  const auto prefixes = Prefixes(64);
  // A prefix of another lane than the held one.
  rec.holdPrefix = prefixes[0];
  std::string other;
  for (const auto& p : prefixes) {
    if (bgpPrefixGroup(p, kLanes) != bgpPrefixGroup(rec.holdPrefix, kLanes)) {
      other = p;
      break;
    }
  }
  ASSERT_FALSE(other.empty());
  // And one of a third lane, whose transaction fails.
  for (const auto& p : prefixes) {
    const size_t g = bgpPrefixGroup(p, kLanes);
    if (g != bgpPrefixGroup(rec.holdPrefix, kLanes) && g != bgpPrefixGroup(other, kLanes)) {
      rec.failPrefix = p;
      break;
    }
  }
  ASSERT_FALSE(rec.failPrefix.empty());
  bgpScopeWriter w([&](std::vector<bgpQueuedDelta>& items) { rec.write(items); }, 1 << 20, 1 << 20, kLanes);

  bgpDelta first;
  for (const auto& p : prefixes) first.upserts.push_back(Best(p, 1));
  auto firstOutcome = std::make_shared<bool>(false);
  bgpWriteTicket t1(w);
  const uint64_t s1 = t1.fill("as", "rd", std::move(first), nullptr, firstOutcome);
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, 10s, [&] { return rec.held; }));
  }
  // The other lanes go on: a later delta of another lane's prefix commits while the
  // held lane still holds the first.
  bgpDelta second;
  second.upserts.push_back(Best(other, 2));
  bgpWriteTicket t2(w);
  const uint64_t s2 = t2.fill("as", "rd", std::move(second), nullptr, nullptr);
  bool otherWritten = false;
  for (int i = 0; i < 1000 && !otherWritten; ++i) {
    {
      std::lock_guard lock(rec.mu);
      const auto& v = rec.bestVersions[other];
      otherWritten = !v.empty() && v.back() == 2;
    }
    if (!otherWritten) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(otherWritten);
  // Neither delta is done while one lane still writes the first.
  std::thread waiter([&] { w.waitFor(s1); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(rec.bestVersions[rec.holdPrefix].empty());
    rec.release = true;
  }
  rec.cv.notify_all();
  waiter.join();
  w.waitFor(s2);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.bestVersions[rec.holdPrefix], std::vector<int>{1});
  // The failed lane's part fails the whole delta; the other lanes' parts committed.
  EXPECT_FALSE(*firstOutcome);
  for (const auto& p : prefixes) {
    const bool failedLane = bgpPrefixGroup(p, kLanes) == bgpPrefixGroup(rec.failPrefix, kLanes);
    EXPECT_EQ(rec.bestVersions[p].empty(), failedLane) << p;
  }
}

}  // namespace
}  // namespace lantix::engine
