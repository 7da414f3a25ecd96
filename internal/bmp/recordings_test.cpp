// Streams recorded from real exporters (internal/bmp/bgp_lab.sh): every message
// decodes, the account of each stream equals its golden file, and the routes in it
// are the ones the senders were told to send, as the senders themselves report them.
// LANTIX_UPDATE_GOLDEN=1 rewrites the golden files from the recordings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/ipaddr.h"
#include "internal/bgp/aspath.h"
#include "internal/bgp/lsattr.h"
#include "internal/bgp/open.h"
#include "internal/bmp/bmp.h"
#include "internal/bmp/describe.h"
#include "internal/testutil/testutil.h"

namespace lantix::bmp {
namespace {

namespace fs = std::filesystem;

std::string Dir() { return testutil::SourceDir() + "/testdata/bmp"; }

// A file that cannot be opened yields an empty vector, not an error, so the replay tests assert
// that their recording exists before they read it.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}
// Unlike ReadFile this is loud: for a missing or malformed file the parse throws, which gtest
// reports as a failure of the running test.
nlohmann::json ReadJSON(const std::string& name) { return nlohmann::json::parse(std::ifstream(Dir() + "/" + name)); }

TEST(Recordings, EveryStreamMatchesItsGolden) {
  std::vector<fs::path> streams;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().extension() == ".bmp") streams.push_back(e.path());
  }
  // With no recordings the loop below would run zero times and the test would pass without
  // checking anything.
  ASSERT_FALSE(streams.empty()) << "no recordings under " << Dir();
  const bool update = testutil::UpdateGolden();
  for (const auto& p : streams) {
    SCOPED_TRACE(p.filename().string());
    auto text = DescribeStream(ReadFile(p));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // A message that does not decode leaves the result a success and shows up only as text in the
    // account, so has_value() alone is not enough.
    EXPECT_EQ(text->find("error:"), std::string::npos) << "a recorded message did not decode";
    fs::path golden = p;
    golden.replace_extension(".golden");
    // Update mode skips the comparison but not the checks above. A framing fault returns before
    // the write; an "error:" line marks the test failed, yet the golden file is still rewritten.
    if (update) {
      std::ofstream(golden) << *text;
      continue;
    }
    std::ifstream g(golden);
    ASSERT_TRUE(g.good()) << "missing " << golden;
    std::string want((std::istreambuf_iterator<char>(g)), {});
    EXPECT_EQ(*text, want);
  }
}

// One view of one peer, replayed message by message: prefix text to the attributes
// of its last announcement.
struct Route {
  std::string ASPath;
  uint32_t MED = 0;
  bool MEDSet = false;
  std::vector<uint32_t> Communities;
  std::string NextHop;
};
// The defaulted comparison orders by peer, type, then post, which std::map needs. The key has no
// distinguisher or BGP identifier, so peers that share an address and a type share a view.
struct ViewKey {
  std::string peer;
  uint8_t type;  // peer type
  bool post;
  auto operator<=>(const ViewKey&) const = default;
};
struct Replay {
  // The state after the last message: a withdrawn prefix is gone from here.
  std::map<ViewKey, std::map<std::string, Route>> views;
  // Counted per prefix, not per message, and never lowered. They tell a view that was never filled
  // from one that was filled and emptied again.
  std::map<ViewKey, int> announcements, withdrawals;
  // Routes are added and never removed; EVPN withdrawals are not applied.
  std::map<std::string, std::set<std::pair<int, std::string>>> evpn;  // view peer -> (type, RD hex + body)
  int messages = 0;
};

Replay ReplayStream(const std::string& file) {
  auto bytes = ReadFile(Dir() + "/" + file);
  MemoryStream s(bytes);
  Reader r(s, 1 << 20);
  Replay out;
  // The ADD-PATH directions of the latest Peer Up for a peer address, shared by all views of that
  // peer. An entry without a value means none was seen.
  std::map<std::string, std::optional<bgp::AddPathSet>> rx;
  for (;;) {
    auto m = r.ReadMessage();
    if (!m) {
      // End of stream is the one proper way out. Another error fails the test, and the caller
      // still gets what was replayed so far. ASSERT macros cannot be used here, as they need a
      // function that returns void.
      EXPECT_TRUE(IsEndOfStream(m.error())) << m.error().message();
      break;
    }
    ++out.messages;
    // Must come before the per-peer header is parsed: Initiation and Termination, which have none,
    // are numbered above Peer Up.
    if (m->Type > kPeerUp) continue;
    auto hdr = ParsePerPeerHeader(m->Body());
    EXPECT_TRUE(hdr.has_value());
    auto rest = m->Body().subspan(kPerPeerHeaderLen);
    const std::string peer = hdr->PeerAddress.String();
    if (m->Type == kPeerUp) {
      auto up = ParsePeerUp(rest, *hdr);
      EXPECT_TRUE(up.has_value()) << up.error().message();
      rx[peer] = up->NegotiatedAddPathRx();
      continue;
    }
    // Statistics and Peer Down end here. A Peer Down therefore does not clear the peer's views;
    // they keep the routes held at that point.
    if (m->Type != kRouteMonitoring) continue;
    // frr negotiates ADD-PATH yet sends no path identifiers, so both readings are tried.
    const bgp::AddPathSet* ap = rx[peer] ? &*rx[peer] : nullptr;
    auto rm = ParseRouteMonitoring(rest, !hdr->IsLegacyASPath(), ap, *hdr);
    // The second reading is tried just when the first fails and used ADD-PATH. If the bytes parse
    // both ways, the ADD-PATH reading wins.
    if (!rm && ap) rm = ParseRouteMonitoring(rest, !hdr->IsLegacyASPath(), nullptr, *hdr);
    EXPECT_TRUE(rm.has_value()) << rm.error().message();
    if (!rm || !rm->Update) continue;
    const bgp::Update& u = *rm->Update;
    ViewKey key{peer, hdr->PeerType, hdr->IsPostPolicy()};
    // This creates the view even for an UPDATE without routes, such as an End-of-RIB.
    auto& view = out.views[key];
    // One set of attributes serves all prefixes of the UPDATE; each announce stores its own copy.
    Route route{bgp::FormatASPath(u.ASPath), u.MED, u.MEDSet, u.Communities,
                u.NextHopSet ? FormatIPv4(u.NextHop.data()) : ""};
    // Withdrawing a prefix that the view does not hold changes nothing in it but is still counted.
    auto withdraw = [&](const bgp::Prefix& p) {
      view.erase(p.String());
      ++out.withdrawals[key];
    };
    auto announce = [&](const bgp::Prefix& p) {
      view[p.String()] = route;
      ++out.announcements[key];
    };
    // Withdrawals go first, so a prefix that is both withdrawn and announced in one UPDATE ends up
    // announced.
    for (const auto& p : u.WithdrawnRoutes) withdraw(p);
    for (const auto& p : u.NLRI) announce(p);
    if (u.MPUnreach) {
      for (const auto& p : u.MPUnreach->Withdrawn) withdraw(p);
    }
    // This has to follow the NLRI loop: the next hop in `route` is overwritten here, and the IPv4
    // prefixes above must keep the one from NEXT_HOP.
    if (u.MPReach) {
      // 16 bytes, or 32 (global and link-local): the first address counts.
      route.NextHop = u.MPReach->NextHop.size() >= 16 ? FormatIPv6(u.MPReach->NextHop.data()) : "";
      for (const auto& p : u.MPReach->NLRI) announce(p);
      for (const auto& e : u.MPReach->EVPNRoutes) {
        // The id is 30 raw bytes (RD 8, MAC 6, IP 16) and then the tag in decimal. The fixed
        // widths keep the joined fields unambiguous. Routes of one type that differ only in some
        // other field count as one.
        std::string id(reinterpret_cast<const char*>(e.RD.data()), 8);
        id.append(reinterpret_cast<const char*>(e.MAC.data()), 6);
        id.append(reinterpret_cast<const char*>(e.IP.data()), 16);
        id += std::to_string(e.EthernetTag);
        out.evpn[peer + (hdr->IsLocRIB() ? "/loc-rib" : hdr->IsPostPolicy() ? "/post" : "/pre")].insert(
            {e.RouteType, id});
      }
    }
  }
  return out;
}

// Prefixes a router originated itself ("path" empty) in frr's `show bgp ... json`.
std::set<std::string> FrrLocalPrefixes(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [prefix, paths] : j["routes"].items()) {
    for (const auto& p : paths) {
      // One path with an empty AS path is enough, whatever other paths the prefix has.
      if (p["path"] == "") out.insert(prefix);
    }
  }
  return out;
}
std::set<std::string> Keys(const std::map<std::string, Route>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(Recordings, FrrRoutesAreWhatTheSendersWereToldToSend) {
  ASSERT_TRUE(fs::exists(Dir() + "/frr.bmp")) << "missing frr recording " << Dir() + "/frr.bmp";
  auto rep = ReplayStream("frr.bmp");
  const std::string r2 = "198.18.12.2", r3 = "198.18.13.3";
  auto r2_v4 = FrrLocalPrefixes(ReadJSON("frr-r2-ipv4.json"));
  auto r2_v6 = FrrLocalPrefixes(ReadJSON("frr-r2-ipv6.json"));
  auto r3_v4 = FrrLocalPrefixes(ReadJSON("frr-r3-ipv4.json"));
  ASSERT_EQ(r2_v4.size(), 19u);  // 20 announced, one withdrawn during the recording
  ASSERT_FALSE(r2_v4.contains("10.2.0.0/24"));
  ASSERT_EQ(r2_v6.size(), 5u);
  ASSERT_EQ(r3_v4.size(), 10u);

  // Both families can share one set because the keys are prefix texts. The comparisons below rely
  // on Prefix::String() spelling a prefix as frr's JSON does.
  std::set<std::string> r2_all = r2_v4;
  r2_all.insert(r2_v6.begin(), r2_v6.end());
  // r2 has soft-reconfiguration inbound: both views hold its routes, and the
  // pre-policy view also holds r3's routes that r2 sent back to r1, which r1 refuses
  // for the loop (its own AS in the path).
  EXPECT_EQ(Keys(rep.views[ViewKey{r2, 0, true}]), r2_all);
  std::set<std::string> r2_pre = r2_all;
  r2_pre.insert(r3_v4.begin(), r3_v4.end());
  EXPECT_EQ(Keys(rep.views[ViewKey{r2, 0, false}]), r2_pre);
  for (const auto& p : r3_v4) {
    // Read from the left: 65001 is r1's AS, added by frr in its report; 65002 is r2, which sent
    // the route back; the second 65001 is r1 on the way out, the loop; 65003 is r3, the origin.
    EXPECT_EQ(bgp::ExternalASSequence(rep.views[ViewKey{r2, 0, false}][p].ASPath),
              (std::vector<uint32_t>{65001, 65002, 65001, 65003}))
        << p;
  }
  // r3 has none: the post-policy view holds the routes, the pre-policy view never
  // announces one.
  EXPECT_EQ(Keys(rep.views[ViewKey{r3, 0, true}]), r3_v4);
  const ViewKey r3_pre{r3, 0, false};
  EXPECT_TRUE(rep.views[r3_pre].empty());
  // An empty view could also be the result of announcing and then withdrawing; the zero count
  // rules that out.
  EXPECT_EQ(rep.announcements[r3_pre], 0);

  // Attributes against r1's own table: MED, origin AS, next hop. frr puts its own AS
  // in front of the AS path of the routes it reports.
  auto r1_v4 = ReadJSON("frr-r1-ipv4.json");
  auto r1_v6 = ReadJSON("frr-r1-ipv6.json");
  // Pointers, because a braced list of the json values themselves would copy both tables.
  for (const auto* j : {&r1_v4, &r1_v6}) {
    for (const auto& [prefix, paths] : (*j)["routes"].items()) {
      SCOPED_TRACE(prefix);
      const auto& best = paths[0];
      const std::string peer = best["peerId"];
      auto& view = rep.views[{peer, 0, true}];
      // Needed before the lookup below, where operator[] would insert an empty Route for a missing
      // prefix.
      ASSERT_TRUE(view.contains(prefix));
      const Route& got = view[prefix];
      // A path of "65002" in r1's table must appear as "65001 65002" in the recording.
      EXPECT_EQ(got.ASPath, "65001 " + best["path"].get<std::string>());
      EXPECT_EQ(got.MED, best["metric"].get<uint32_t>());
      // Compared as parsed bytes, so two spellings of one IPv6 address are equal.
      auto want_nh = ParseIPAddr(best["nexthops"][0]["ip"].get<std::string>());
      auto got_nh = ParseIPAddr(got.NextHop);
      ASSERT_TRUE(want_nh && got_nh) << got.NextHop;
      EXPECT_EQ(got_nh->Bytes, want_nh->Bytes);
    }
  }
  for (const auto& [prefix, route] : rep.views[{r2, 0, true}]) {
    if (prefix.find(':') != std::string::npos) continue;  // the route map sets IPv4 only
    // A community keeps the AS in its high 16 bits: 65002:100 is 65002 * 65536 + 100 = 4259971172.
    // That exceeds a signed int, hence the unsigned literals. The order of the two counts as well.
    EXPECT_EQ(route.Communities, (std::vector<uint32_t>{65002u << 16 | 100, 65002u << 16 | 200})) << prefix;
  }
}

TEST(Recordings, GobgpRoutesAreWhatTheSenderWasToldToSend) {
  ASSERT_TRUE(fs::exists(Dir() + "/gobgp.bmp")) << "missing gobgpd recording " << Dir() + "/gobgp.bmp";
  auto rep = ReplayStream("gobgp.bmp");
  const std::string g2 = "198.18.112.2";
  auto g2_v4 = ReadJSON("gobgp-g2-ipv4.json");
  std::set<std::string> told;
  // Here the prefixes are the top-level keys; frr nests them under "routes".
  for (const auto& [prefix, paths] : g2_v4.items()) told.insert(prefix);
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(Keys(rep.views[ViewKey{g2, 0, false}]), told);
  EXPECT_EQ(Keys(rep.views[ViewKey{g2, 0, true}]), told);
  std::set<std::string> loc_rib;
  for (const auto& [prefix, paths] : ReadJSON("gobgp-g1-ipv4.json").items()) loc_rib.insert(prefix);
  EXPECT_EQ(Keys(rep.views[ViewKey{"0.0.0.0", 3, false}]), loc_rib);  // the Loc-RIB view: peer type 3
  for (const auto& [prefix, paths] : g2_v4.items()) {
    const auto& route = rep.views[{g2, 0, false}][prefix];
    EXPECT_EQ(route.ASPath, "65020");
    EXPECT_EQ(route.MED, 7u);
    for (const auto& a : paths[0]["attrs"]) {
      // Path attribute type 8 is COMMUNITIES.
      if (a["type"] == 8) {
        EXPECT_EQ(route.Communities, a["communities"].get<std::vector<uint32_t>>()) << prefix;
      }
    }
  }
  // Every EVPN route g2 holds reaches every view, route types 1 to 5.
  const size_t want = ReadJSON("gobgp-g2-evpn.json").size();
  ASSERT_EQ(want, 7u);
  for (const char* view : {"/pre", "/post", "/loc-rib"}) {
    const auto& got = rep.evpn[std::string(view) == "/loc-rib" ? "0.0.0.0/loc-rib" : g2 + view];
    EXPECT_EQ(got.size(), want) << view;
    std::set<int> types;
    for (const auto& [t, id] : got) types.insert(t);
    EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4, 5})) << view;
  }
}

using namespace bgp;  // the BGP-LS getters

// Two digits make a byte: "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and a pair
// without a hex digit makes std::stoi throw.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Recordings, GobgpRelaysTheScriptedBGPLSUpdates) {
  ASSERT_TRUE(fs::exists(Dir() + "/gobgp-bgpls.bmp")) << "missing BGP-LS recording " << Dir() + "/gobgp-bgpls.bmp";
  // What the speaker sent: one NLRI and its BGP-LS attribute per line.
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> sent;
  std::ifstream f(Dir() + "/gobgp-bgpls-sent.txt");
  std::string nlri, attr;
  while (f >> nlri >> attr) sent[FromHex(nlri)] = FromHex(attr);
  // Also catches a missing file, which leaves the map empty, and two lines with the same NLRI,
  // which would share one entry.
  ASSERT_EQ(sent.size(), 3u);

  auto bytes = ReadFile(Dir() + "/gobgp-bgpls.bmp");
  MemoryStream s(bytes);
  Reader r(s, 0);
  std::map<std::string, std::set<std::vector<uint8_t>>> seen;  // view -> NLRI raw bytes
  for (;;) {
    auto m = r.ReadMessage();
    if (!m) {
      ASSERT_TRUE(IsEndOfStream(m.error())) << m.error().message();
      break;
    }
    if (m->Type != kRouteMonitoring) continue;
    auto hdr = ParsePerPeerHeader(m->Body());
    ASSERT_TRUE(hdr.has_value());
    // Read with four-octet AS numbers and without path identifiers throughout, so no Peer Up has
    // to be tracked.
    auto rm = ParseRouteMonitoring(m->Body().subspan(kPerPeerHeaderLen), true, nullptr, *hdr);
    ASSERT_TRUE(rm.has_value()) << rm.error().message();
    if (!rm->Update || !rm->Update->MPReach) continue;
    const auto& u = *rm->Update;
    const std::string view = hdr->IsLocRIB() ? "loc-rib" : hdr->IsPostPolicy() ? "post" : "pre";
    for (const auto& n : u.MPReach->LinkState) {
      SCOPED_TRACE(view + " NLRI type " + std::to_string(n.Type));
      // Guards the sent[n.Raw] lookup below, which would otherwise add an empty attribute for an
      // unknown NLRI.
      ASSERT_TRUE(sent.contains(n.Raw)) << "an NLRI the speaker never sent";
      EXPECT_FALSE(n.Malformed);
      EXPECT_FALSE(u.LinkStateAttrDiscarded);
      seen[view].insert(n.Raw);
      if (view == "pre") {
        EXPECT_EQ(u.LinkStateAttr, sent[n.Raw]);  // relayed byte for byte
      }
      // BGP-LS NLRI types: 1 is a node, 2 a link, 3 an IPv4 prefix. Each has its own attributes to
      // check.
      if (n.Type == 1) {
        EXPECT_EQ(n.LocalASN(), 65030u);
        EXPECT_EQ(LSNodeName(u.LinkStateAttr), "ls-r1");
        auto srgb = LSSRCapabilities(u.LinkStateAttr);
        ASSERT_TRUE(srgb);
        EXPECT_EQ(srgb->Ranges, (std::vector<bgp::LSSIDRange>{{16000, 8000}}));
      }
      if (n.Type == 2) {
        EXPECT_EQ(FormatIPv4(n.IPv4InterfaceAddress()->data()), "198.18.130.1");
        EXPECT_EQ(LSIGPMetric(u.LinkStateAttr), 10u);
        // The unit is bytes per second, so this is a 10 Gbit/s link. 1.25e9 is 128 * 9765625 and
        // fits a float's 24-bit significand, so exact equality holds.
        EXPECT_EQ(LSMaxLinkBandwidth(u.LinkStateAttr), 1.25e9f);
        // An ASSERT, since indexing element 0 of an empty list on the next line would be
        // undefined.
        ASSERT_EQ(LSAdjacencySIDs(u.LinkStateAttr).size(), 1u);
        EXPECT_EQ(LSAdjacencySIDs(u.LinkStateAttr)[0].SID, 16001u);
      }
      if (n.Type == 3) {
        ASSERT_TRUE(n.Prefix());
        EXPECT_EQ(n.Prefix()->Length, 24);
        ASSERT_EQ(LSPrefixSIDs(u.LinkStateAttr).size(), 1u);
        EXPECT_EQ(LSPrefixSIDs(u.LinkStateAttr)[0].SID, 1u);
      }
    }
  }
  // Each NLRI seen was checked to be one of the three sent, and repeats collapse in the set, so a
  // size of 3 means the view got them all.
  for (const char* view : {"pre", "post", "loc-rib"}) EXPECT_EQ(seen[view].size(), 3u) << view;
}

// A raw BGP stream (what a peer sent on one session): the messages in order.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> BGPMessages(const std::string& file) {
  auto b = ReadFile(Dir() + "/" + file);
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  size_t p = 0;
  // 19 is the BGP header: a 16-byte marker, a 2-byte length and a 1-byte type.
  while (p + 19 <= b.size()) {
    // Big-endian, and it counts the header too: 0x00 0x1D is 29, a body of 10 bytes.
    size_t len = static_cast<size_t>(b[p + 16]) << 8 | b[p + 17];
    EXPECT_GE(len, 19u);
    EXPECT_LE(p + len, b.size());
    // The EXPECTs above do not stop the loop. A length of 0 would never advance `p`, one below 19
    // would put the body's end before its start, and one past the buffer would read beyond it.
    if (len < 19 || p + len > b.size()) break;
    out.emplace_back(b[p + 18], std::vector<uint8_t>(b.begin() + p + 19, b.begin() + p + len));
    p += len;
  }
  // Fails when a tail too short for a header is left over.
  EXPECT_EQ(p, b.size());
  return out;
}

TEST(Recordings, ExabgpAnswersABGPLSOpenWithEndOfRIB) {
  ASSERT_TRUE(fs::exists(Dir() + "/exabgp-bgpls.bgp")) << "missing exabgp recording " << Dir() + "/exabgp-bgpls.bgp";
  auto msgs = BGPMessages("exabgp-bgpls.bgp");
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_EQ(msgs[0].first, 1);
  auto open = bgp::ParseOpen(msgs[0].second);
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(open->MyAS, 65040);
  // The AS appears twice in an OPEN: in the 2-byte field and in the four-octet capability. 65040
  // fits 16 bits, so both hold the same number.
  EXPECT_EQ(open->FourByteASN, 65040u);
  EXPECT_EQ(open->HoldTime, 180);
  // AFI 16388 with SAFI 71 is BGP-LS.
  EXPECT_EQ(open->MPCaps, (std::vector<bgp::MultiprotoCapability>{{16388, 71}}));
  EXPECT_EQ(msgs[1].first, 4);
  // A KEEPALIVE is just the header.
  EXPECT_TRUE(msgs[1].second.empty());
  ASSERT_EQ(msgs[2].first, 2);
  auto eor = bgp::ParseUpdate(msgs[2].second, true, nullptr);
  ASSERT_TRUE(eor.has_value()) << eor.error().message();
  // For families other than IPv4 unicast, End-of-RIB is an UPDATE whose MP_UNREACH_NLRI names the
  // family and withdraws nothing.
  ASSERT_TRUE((*eor)->MPUnreach);
  EXPECT_EQ((*eor)->MPUnreach->AFI, 16388);
  EXPECT_EQ((*eor)->MPUnreach->SAFI, 71);
  EXPECT_TRUE((*eor)->MPUnreach->LinkStateWithdrawn.empty());
  EXPECT_FALSE((*eor)->MPReach);

  // gobgpd's side of the relay session: its OPEN carries the BGP-LS family.
  auto g = BGPMessages("gobgp-bgpls-received.bgp");
  ASSERT_GE(g.size(), 2u);
  auto gopen = bgp::ParseOpen(g[0].second);
  ASSERT_TRUE(gopen.has_value());
  EXPECT_EQ(gopen->MPCaps, (std::vector<bgp::MultiprotoCapability>{{16388, 71}}));
  EXPECT_EQ(gopen->FourByteASN, 65010u);
}

}  // namespace
}  // namespace lantix::bmp
