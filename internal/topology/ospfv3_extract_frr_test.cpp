// OSPFv3 extraction against real routers: the LSAs flooded in the frr lab's captures
// (testdata/frr) are installed into a database, extracted, and compared with the
// database frr printed in detail (LSAs at MaxAge left out, as the extraction does).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/packet.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/ospfv3_extract.h"

namespace lantix::topology {
namespace {

namespace v3 = ::lantix::ospf::v3;
namespace cap = ::lantix::testutil::captures;
using json = nlohmann::json;

// One row per capture. The file and the interface must name the same link, because only that
// interface's Link-LSAs in the router's dump are compared with what the capture yields.
struct Capture {
  const char* file;
  const char* router;     // the end it was captured on, whose dump is compared
  const char* area;
  const char* interface;  // that router's interface on the link
};

const Capture kCaptures[] = {
    {"ospfv3-r1-r2.pcap", "r1", "0.0.0.1", "to-r2"},
    {"ospfv3-r2-r3.pcap", "r2", "0.0.0.0", "to-r3"},
    {"ospfv3-r3-r4.pcap", "r3", "0.0.0.0", "to-r4"},
};

// Parsing runs with exceptions off, so malformed text gives a discarded value instead of a throw.
// A file that can't be opened is recorded as a non-fatal failure.
json ReadJSON(const std::string& name) {
  std::ifstream in(cap::FrrFixture(name));
  EXPECT_TRUE(in) << name;
  return json::parse(in, nullptr, false);
}

// Replays the Link State Updates of a capture in frame order, so later LSA instances reach the
// database after earlier ones. Gives null, with a failure recorded, when the capture can't be
// read.
std::unique_ptr<v3::LSDB> DatabaseFrom(const std::string& file) {
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  if (!frames) return nullptr;
  // The database shares this clock, so time moves for it only when the loop below advances it,
  // whatever the real time of the run.
  auto clock = std::make_shared<lantix::FakeClock>(Time(std::chrono::seconds(1700000000)));
  auto db = v3::NewLSDB(logging::Logger(logging::Options{.level = logging::Level::kError}),
                        v3::LSDBOptions{.clock = clock});
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 6) continue;
    auto lsu = v3::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    // One step per update, not per LSA: all LSAs of one update are installed at the same instant.
    clock->Advance(std::chrono::seconds(2));  // past the arrival-rate rule, keeping the order
    for (auto lsa : lsu->body.LSAs) db->Install(lsa);
  }
  return db;
}

// frr prints interface IDs in dotted form.
uint32_t Dotted(const json& v) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(v.get<std::string>().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << v;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Router IDs of the lab are 198.18.0.N: the numeric order is the order of N.
bool Smaller(const std::string& x, const std::string& y) {
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// A key that is absent counts as a bit that is not set.
bool Has(const json& l, const char* bits_key, char bit) {
  return l.contains(bits_key) && l[bits_key].get<std::string>().find(bit) != std::string::npos;
}

// Builds the expected values from frr's JSON in two passes, one for networks, prefixes and routes
// and one for Router-LSAs, then compares each list of the extracted topology with them. The
// expectations come from the dump alone, never from the extracted topology.
TEST(ExtractTopologyV3Frr, MatchesTheDatabaseFrrPrinted) {
  for (const auto& c : kCaptures) {
    SCOPED_TRACE(c.file);
    auto db = DatabaseFrom(c.file);
    ASSERT_TRUE(db);
    Topology t = ExtractTopologyV3(*db, c.area);
    EXPECT_EQ(t.AreaID, c.area);

    json frr = ReadJSON(std::string(c.router) + "-ospf6-database.json");
    std::vector<json> lsas, link_lsas;
    // The same limit as IsLive, applied to the area and AS lists. Link-LSAs are collected without
    // it.
    auto live = [](const json& l) { return l["age"].get<int>() < 3600; };
    for (const auto& blk : frr["areaScopedLinkStateDb"]) {
      if (blk["areaId"] != c.area) continue;
      for (const auto& l : blk["lsa"]) {
        if (live(l)) lsas.push_back(l);
      }
    }
    // AS-scoped LSAs belong to no area, so they are expected for every capture row.
    for (const auto& blk : frr["asScopedLinkStateDb"]) {
      for (const auto& l : blk["lsa"]) {
        if (live(l)) lsas.push_back(l);
      }
    }
    for (const auto& blk : frr["interfaceScopedLinkStateDb"]) {
      if (blk["areaId"] != c.area || blk["interface"] != c.interface) continue;
      for (const auto& l : blk["lsa"]) link_lsas.push_back(l);
    }

    // What frr's LSAs say the extraction must give.
    std::map<std::string, std::tuple<std::string, bool, bool, int>> want_devices;  // flags, ABR, no transit, links
    // Keyed by {RouterA, RouterB, SegmentKey}; the pair holds the cost from A to B, then from B to
    // A.
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<uint32_t, uint32_t>> want_links;
    // Multisets make the comparison independent of order while still counting repeated entries.
    std::multiset<std::tuple<std::string, std::string, uint32_t>> want_stubs, want_inter, want_asbr;
    std::multiset<std::tuple<std::string, std::string, int, uint32_t, std::string, uint32_t>> want_ext;
    std::map<std::pair<std::string, uint32_t>, std::vector<std::string>> networks;  // {DR, ifid} -> routers
    std::map<std::string, std::string> host_of;  // router -> its /128
    std::map<std::string, std::string> network_prefix;  // "DR:ifid" -> prefix
    size_t want_interfaces = 0;
    for (const auto& l : lsas) {
      std::string type = l["type"], adv = l["advertisingRouter"];
      if (type == "Network") {
        // A Network-LSA's link state ID is the designated router's interface ID, so this key
        // equals the neighbour router and neighbour interface ID that a transit link description
        // names.
        networks[{adv, Dotted(l["linkStateId"])}] = l["attachedRouter"].get<std::vector<std::string>>();
      } else if (type == "Intra-Prefix") {
        for (const auto& p : l["prefix"]) {
          ASSERT_EQ(p["prefixOption"], "--|--|--|--|--") << "the lab sets no prefix options";
          std::string prefix = p["prefix"];
          // A prefix that refers to a router is a stub network of that router. One that refers to
          // a network belongs to the transit segment and serves only to check the interfaces
          // further down.
          if (l["reference"] == "Router") {
            want_stubs.emplace(prefix, l["referenceAdv"], p["metric"].get<uint32_t>());
            // Drops the four characters "/128", so "fd00::2/128" becomes "fd00::2". The last host
            // prefix seen wins, which relies on a router advertising at most one.
            if (prefix.ends_with("/128")) host_of[l["referenceAdv"]] = prefix.substr(0, prefix.size() - 4);
          } else {
            network_prefix[l["referenceAdv"].get<std::string>() + ":" + std::to_string(Dotted(l["referenceId"]))] =
                prefix;
          }
        }
      } else if (type == "Inter-Prefix") {
        want_inter.emplace(l["prefix"], adv, l["metric"].get<uint32_t>());
      } else if (type == "Inter-Router") {
        want_asbr.emplace(l["destinationRouterId"], adv, l["metric"].get<uint32_t>());
      } else if (type == "AS-External") {
        // These two assertions justify the empty forwarding address and zero tag in the expected
        // tuple.
        ASSERT_FALSE(l["forwardingAddressPresent"].get<bool>());
        ASSERT_FALSE(l["tagPresent"].get<bool>());
        want_ext.emplace(l["prefix"], adv, Has(l, "bits", 'E') ? 2 : 1, l["metric"].get<uint32_t>(), "", 0);
      }
    }
    // A second pass, because transit links need the attached routers of every Network-LSA,
    // wherever it stands in the dump.
    for (const auto& l : lsas) {
      if (l["type"] != "Router") continue;
      std::string self = l["advertisingRouter"];
      bool border = Has(l, "bits", 'B'), external = Has(l, "bits", 'E');
      std::string flags = border && external ? "ABR+ASBR" : border ? "ABR" : external ? "ASBR" : "";
      // The expected link count is the number of link descriptions. For a transit description this
      // holds only with two attached routers, since a full mesh gives a router one link per other
      // router.
      want_devices[self] = {flags, border, l["options"].get<std::string>().find("|R|") == std::string::npos,
                            static_cast<int>(l["lsaDescription"].size())};
      for (const auto& d : l["lsaDescription"]) {
        std::string nbr = d["neighborRouterId"];
        uint32_t ifid = Dotted(d["interfaceId"]), nbr_ifid = Dotted(d["neighborInterfaceId"]);
        uint32_t metric = d["metric"];
        ++want_interfaces;
        if (d["type"] == "Point-To-Point") {
          bool self_first = Smaller(self, nbr);
          std::string key = self_first ? fmt::format("ifid:{}-{}", ifid, nbr_ifid)
                                       : fmt::format("ifid:{}-{}", nbr_ifid, ifid);
          auto& costs = want_links[{self_first ? self : nbr, self_first ? nbr : self, key}];
          (self_first ? costs.first : costs.second) = metric;
        } else {
          ASSERT_EQ(d["type"], "Transit-Network");
          std::string key = nbr + ":" + std::to_string(nbr_ifid);
          // The router's single metric towards the network is its cost to each other attached
          // router. A network missing from the dump makes at() throw, which fails the test.
          for (const auto& other : networks.at({nbr, nbr_ifid})) {
            if (other == self) continue;
            bool self_first = Smaller(self, other);
            auto& costs = want_links[{self_first ? self : other, self_first ? other : self, key}];
            (self_first ? costs.first : costs.second) = metric;
          }
        }
      }
    }

    // Devices.
    ASSERT_EQ(t.Devices.size(), want_devices.size());
    for (const auto& d : t.Devices) {
      SCOPED_TRACE(d.RouterID);
      // Must precede the lookup below, as operator[] would insert an empty entry for an unknown
      // router.
      ASSERT_TRUE(want_devices.contains(d.RouterID));
      auto [flags, border, no_transit, links] = want_devices[d.RouterID];
      EXPECT_EQ(d.Flags, flags);
      EXPECT_EQ(d.IsABR, border);
      EXPECT_EQ(d.IsOSPFABR, border);
      EXPECT_EQ(d.NoTransit, no_transit);
      EXPECT_EQ(d.Links, links);
      EXPECT_FALSE(d.Isolated);
      if (host_of.contains(d.RouterID)) {
        EXPECT_EQ(d.ManagementIP, host_of[d.RouterID]);
        EXPECT_EQ(d.ManagementIPSource, "loopback");
      } else {
        EXPECT_EQ(d.ManagementIP, d.RouterID);
        EXPECT_EQ(d.ManagementIPSource, "router_id");
      }
    }
    // Makes sure the flag checks above covered a border router in each capture.
    EXPECT_TRUE(want_devices.contains("198.18.0.2") && std::get<1>(want_devices["198.18.0.2"]));

    // Links: every adjacency with both costs as frr's Router-LSAs give them, all up.
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<uint32_t, uint32_t>> got_links;
    for (const auto& l : t.Links) {
      EXPECT_EQ(l.State, "up") << l.RouterA << "-" << l.RouterB;
      EXPECT_EQ(l.Type, l.SegmentKey.starts_with("ifid:") ? "point-to-point" : "transit");
      got_links[{l.RouterA, l.RouterB, l.SegmentKey}] = {l.CostAtoB, l.CostBtoA};
    }
    EXPECT_EQ(got_links, want_links);
    // Links with equal keys collapse in the map, so only the size comparison reveals a duplicate.
    EXPECT_EQ(got_links.size(), t.Links.size());
    // The cost frr's dumps show changing from 10 to 50 on r2's side of r2-r3.
    if (std::string(c.area) == "0.0.0.0") {
      auto it = std::find_if(t.Links.begin(), t.Links.end(),
                             [](const Link& l) { return l.RouterA == "198.18.0.2" && l.RouterB == "198.18.0.3"; });
      ASSERT_NE(it, t.Links.end());
      EXPECT_EQ(it->CostAtoB, 50u);
      EXPECT_EQ(it->CostBtoA, 10u);
    }

    // Prefixes and routes.
    std::multiset<std::tuple<std::string, std::string, uint32_t>> got_stubs, got_inter, got_asbr;
    for (const auto& s : t.StubNetworks) got_stubs.emplace(s.Network, s.Router, s.Cost);
    for (const auto& r : t.InterAreaRoutes) got_inter.emplace(r.Network, r.AdvRouter, r.Metric);
    for (const auto& a : t.ASBREntries) got_asbr.emplace(a.ASBRID, a.AdvRouter, a.Metric);
    std::multiset<std::tuple<std::string, std::string, int, uint32_t, std::string, uint32_t>> got_ext;
    for (const auto& e : t.ExternalRoutes) {
      EXPECT_FALSE(e.IsNSSA);
      got_ext.emplace(e.Network, e.AdvRouter, e.MetricType, e.Metric, e.FwdAddr, e.Tag);
    }
    EXPECT_EQ(got_stubs, want_stubs);
    EXPECT_EQ(got_inter, want_inter);
    EXPECT_EQ(got_asbr, want_asbr);
    EXPECT_EQ(got_ext, want_ext);
    // Without these two checks, an empty dump and an empty extraction would count as a match.
    EXPECT_FALSE(want_stubs.empty());
    EXPECT_FALSE(want_ext.empty());

    // Interfaces: one per router link; those of the captured link carry the
    // link-local addresses of its Link-LSAs; every one lies on its segment's network.
    EXPECT_EQ(t.Interfaces.size(), want_interfaces);
    std::map<std::pair<std::string, uint32_t>, std::string> link_local;
    // A Link-LSA's link state ID is its originator's interface ID, so the key matches an
    // interface's RouterID and IfIndex.
    for (const auto& l : link_lsas) link_local[{l["advertisingRouter"], Dotted(l["linkStateId"])}] = l["linkLocalAddress"];
    EXPECT_EQ(link_local.size(), 2u);
    size_t with_address = 0;
    for (const auto& i : t.Interfaces) {
      SCOPED_TRACE(i.RouterID + " " + std::to_string(i.IfIndex));
      auto ll = link_local.find({i.RouterID, static_cast<uint32_t>(i.IfIndex)});
      // Link-LSAs are flooded only on their own link, so interfaces elsewhere in the area must
      // have no address.
      EXPECT_EQ(i.IPAddress, ll == link_local.end() ? "" : ll->second);
      with_address += ll != link_local.end();
      EXPECT_EQ(i.Mask, "ffff:ffff:ffff:ffff::");
      std::set<std::string> expected;
      if (i.LinkType == "transit") {
        // The prefix of the network whose designated router the interface names.
        for (const auto& [key, prefix] : network_prefix) {
          if (key.starts_with(i.PeerID + ":")) expected.insert(prefix);
        }
      } else {
        // The /64 both ends advertise.
        for (const auto& [prefix, router, cost] : want_stubs) {
          // A /64 that only this router advertises is some other stub network; the shared one
          // identifies the link.
          if (router == i.RouterID && prefix.ends_with("/64") &&
              std::any_of(want_stubs.begin(), want_stubs.end(), [&](const auto& s) {
                return std::get<0>(s) == prefix && std::get<1>(s) == i.PeerID;
              })) {
            expected.insert(prefix);
          }
        }
      }
      // The segment must be unambiguous: no candidate, or two different ones, ends the test here.
      ASSERT_EQ(expected.size(), 1u);
      EXPECT_EQ(i.SegmentNetwork, *expected.begin());
    }
    // Both ends of the captured link must have been matched; otherwise wrong interface indexes
    // with empty addresses would pass the loop.
    EXPECT_EQ(with_address, 2u);

    EXPECT_EQ(ExtractABRsV3(*db),
              (std::vector<ABRInfo>{{"198.18.0.2", host_of.contains("198.18.0.2") ? "fd00::2" : "198.18.0.2", {}}}));
  }
}

}  // namespace
}  // namespace lantix::topology
