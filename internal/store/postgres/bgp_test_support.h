// Shared by the BGP store tests: an AS with a routing domain, devices, a BMP target
// and peers, built on the program's migrated database with names no other test uses.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres::testing {

// Builds live rows and ready-made structs for the BGP store tests. MakeScope writes a hierarchy
// chain, two devices and an enabled BMP target on the first device, and the returned IDs feed Peer
// and Path, which fall back to that first device when none is named. Peer writes a row through the
// store, while Entry and Path just fill a struct for the test to pass on. Failed writes are
// recorded with EXPECT, so a test keeps running after one, possibly with empty IDs.
class BGPStoreTest : public HierarchyTest {
 protected:
  struct Scope {
    Chain chain;
    std::string as_id, rd_id;
    std::string device, device2;
    std::string target;
  };

  Scope MakeScope(const std::string& history_mode = "full", uint32_t asn = 65000) {
    Scope s;
    s.chain = MakeChain(asn);
    s.as_id = s.chain.as.ID;
    s.rd_id = s.chain.domain.ID;
    s.device = AddDevice();
    s.device2 = AddDevice();
    store::BMPTarget t;
    t.Name = Unique("bmp");
    t.RouterIP = NextAddress();
    t.ASID = s.as_id;
    t.RoutingDomainID = s.rd_id;
    t.DeviceID = s.device;
    t.RIBMode = "adj_rib_in_pre";
    t.Enabled = true;
    t.HistoryMode = history_mode;
    auto st = store_->CreateBMPTarget(bg, t);
    EXPECT_TRUE(st) << st.error().message();
    s.target = t.ID;
    return s;
  }

  // A device with a router ID no other test uses.
  std::string AddDevice() {
    const std::string rid = NextAddress();
    auto rows = store_->QueryRow(bg, "INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                                 Args(rid, Unique("r")));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string id;
    if (rows) {
      EXPECT_TRUE(rows->Scan(id));
    }
    return id;
  }

  store::BGPPeer Peer(const Scope& s, const std::string& peer_ip, const std::string& device = "",
                      const std::string& af = "ipv4", const std::string& type = "ebgp", int64_t peer_as = 65100) {
    store::BGPPeer p;
    p.DeviceID = device.empty() ? s.device : device;
    p.ASID = s.as_id;
    p.PeerIP = peer_ip;
    p.PeerAS = peer_as;
    p.PeerType = type;
    p.AddressFamily = af;
    p.State = "up";
    p.BMPTargetID = s.target;
    auto st = store_->UpsertBGPPeer(bg, p);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Addresses in 10.x.y.z unique within the program (2^24 of them).
  static std::string NextAddress() {
    // The process ID picks the starting block, and blocks lie 4096 addresses apart. PID 5000 gives
    // 904, so the first address handed out is 10.56.128.1.
    static std::atomic<uint32_t> n{static_cast<uint32_t>(getpid() % 4096) << 12};
    const uint32_t v = ++n;
    return fmt::format("10.{}.{}.{}", (v >> 16) & 255, (v >> 8) & 255, v & 255);
  }

  static store::BGPRIBEntry Entry(const std::string& peer_id, const std::string& prefix, int32_t path_id = 0) {
    store::BGPRIBEntry e;
    e.PeerID = peer_id;
    e.Prefix = prefix;
    e.PathID = path_id;
    e.NextHop = "192.0.2.1";
    e.ASPath = "65100 65200";
    // Agrees with the two ASNs in ASPath, whose last one is OriginAS; change the three together.
    e.ASPathLen = 2;
    e.Origin = "igp";
    e.LocalPref = 100;
    e.OriginAS = 65200;
    return e;
  }

  static store::BGPBestPath Path(const Scope& s, const std::string& prefix, const std::string& device = "") {
    store::BGPBestPath p;
    p.ASID = s.as_id;
    p.RoutingDomainID = s.rd_id;
    p.Prefix = prefix;
    p.DeviceID = device.empty() ? s.device : device;
    p.NextHop = "192.0.2.1";
    p.ASPath = "65100 65200";
    p.OriginAS = 65200;
    p.LocalPref = 100;
    p.Source = "inferred";
    p.ECMPCount = 1;
    return p;
  }

  // The i-th /32 of 172.16.0.0/12 (i below 2^20).
  static std::string HostPrefix(uint32_t i) {
    return fmt::format("172.{}.{}.{}/32", 16 + ((i >> 16) & 15), (i >> 8) & 255, i & 255);
  }

  int64_t Count(const std::string& sql, const Args& args) {
    auto rows = store_->QueryRow(bg, sql, args);
    EXPECT_TRUE(rows) << rows.error().message();
    // Stays -1 when the query or the scan fails, so a failure can't pass for a real count of zero.
    int64_t n = -1;
    if (rows) {
      EXPECT_TRUE(rows->Scan(n));
    }
    return n;
  }

  // The parse result is dereferenced unchecked, so pass a valid RFC 3339 literal.
  static Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }
};

}  // namespace lantix::store::postgres::testing
