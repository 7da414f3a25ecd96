// Real OSPFv3 traffic of the frr lab (testdata/frr, see its README): every captured
// packet decodes, carries the checksum the pseudo-header gives and encodes back to the
// same bytes; the database rebuilt from the captured updates holds exactly the LSAs
// frr lists for the router at the capture's end; the decoded LSAs agree with frr's own
// reading of them; and the Hellos agree with frr's neighbour tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/ospf/dotted.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/packet.h"
#include "internal/ospf/v3/test_support.h"
#include "internal/testutil/captures/captures.h"

namespace lantix::ospf::v3 {
namespace {

using ::lantix::ospf::Uint32ToDottedDecimal;
using testing::CapturedLogger;
using testing::ReadFixture;
using json = nlohmann::json;
namespace captures = ::lantix::testutil::captures;

// Declared ahead because the database test calls it for each LSA frr lists, while the definition
// follows that test.
void CheckBody(uint16_t type, const std::vector<uint8_t>& raw, const json& l, const std::string& name);

// The addresses travel with the payload because the packet checksum covers a pseudo-header made
// from them; the payload alone could not be checked or encoded again.
struct Captured {
  IPv6Address src{}, dst{};
  std::vector<uint8_t> ospf;  // the IPv6 payload
};

// The OSPFv3 packets of one capture of the lab.
std::vector<Captured> ReadCapture(const std::string& name) {
  std::vector<Captured> out;
  auto frames = captures::ReadPcap(captures::FrrFixture(name));
  // ADD_FAILURE records the failure but does not leave the function, so an unreadable capture
  // yields an empty list and the caller goes on with it.
  if (!frames) {
    ADD_FAILURE() << name << ": " << frames.error().message();
    return out;
  }
  for (const captures::Frame& f : *frames) {
    auto p = captures::OSPFPayload(f);
    if (!p) {
      // A frame without an OSPF payload must report kNotFound and is skipped. Another error fails
      // the test, but the remaining frames are still read.
      EXPECT_TRUE(p.error().Is(Code::kNotFound)) << name << ": " << p.error().message();
      continue;
    }
    // OSPF carried over IPv4 is version 2 and would not decode here.
    if (p->source.version != 6) continue;
    Captured c;
    c.src = p->source.bytes;
    c.dst = p->destination.bytes;
    // The payload is copied, so a Captured stays valid after the frames read here are gone.
    c.ospf.assign(p->payload.begin(), p->payload.end());
    out.push_back(std::move(c));
  }
  return out;
}

// json::parse throws on malformed text, so a damaged fixture ends the test instead of giving empty
// data.
json ReadJSON(const std::string& name) {
  auto bytes = ReadFixture("testdata/frr/" + name);
  return json::parse(bytes.begin(), bytes.end());
}

// Turns frr's name for an LSA type into the LS type used as a database key. An unknown name fails
// the test and gives 0, which is none of the LS types in the table.
uint16_t FrrType(const std::string& t) {
  static const std::map<std::string, uint16_t> types = {
      {"Router", kRouterLSA},          {"Network", kNetworkLSA},     {"Inter-Prefix", kInterAreaPrefixLSA},
      {"Inter-Router", kInterAreaRouterLSA}, {"AS-External", kASExternalLSA}, {"NSSA", kNSSALSA},
      {"Link", kLinkLSA},              {"Intra-Prefix", kIntraAreaPrefixLSA}};
  auto it = types.find(t);
  EXPECT_NE(it, types.end()) << t;
  return it == types.end() ? 0 : it->second;
}

uint32_t ID(const std::string& dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
  return ntohl(a.s_addr);
}

// inet_ntop writes the short form with "::", so the result can be compared with frr's address
// strings as text.
std::string AddrText(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// The address passes through PrefixToIPNet first, so bits beyond the prefix length are cleared and
// do not show in the comparison with frr's text.
std::string PrefixText(const PrefixData& p) {
  return AddrText(PrefixToIPNet(p).IP) + "/" + std::to_string(p.PrefixLength);
}

// One row ties a capture to the frr output files of the routers at its ends. The database test
// uses only `router`; the Hello test checks both ends and so needs the peer fields too.
struct Link {
  const char* capture;
  const char* router;     // the router at the capture's end
  const char* area;       // the link's area
  const char* interface;  // that router's interface on the link
  const char* peer;       // the router at the other end
  const char* peer_interface;
};
// Each interface is named after the router it leads to, so the two ends of a row cross: r1's
// "to-r2" faces r2's "to-r1". A new capture needs a row here and the JSON files of both routers.
const Link kLinks[] = {
    {"ospfv3-r1-r2.pcap", "r1", "0.0.0.1", "to-r2", "r2", "to-r1"},
    {"ospfv3-r2-r3.pcap", "r2", "0.0.0.0", "to-r3", "r3", "to-r2"},
    {"ospfv3-r3-r4.pcap", "r3", "0.0.0.0", "to-r4", "r4", "to-r3"},
};

// Each packet goes through the header decoder, the checksum and the body decoder for its type, and
// is then encoded from the decoded body. Marshal gets the IDs and addresses again as arguments
// because they are not taken from the body.
TEST(Frr, EveryPacketDecodesChecksumsAndReencodesExactly) {
  for (const Link& link : kLinks) {
    auto packets = ReadCapture(link.capture);
    // Without a minimum, an empty capture would skip the loop below and test nothing in it.
    ASSERT_GT(packets.size(), 40u) << link.capture;
    // Indexing a missing type creates a zero count, so the check after the packet loop fails for a
    // type that never occurred.
    std::map<int, int> by_type;
    // The packet length field has 16 bits, so 65535 bytes hold the largest packet it can describe.
    std::vector<uint8_t> buf(65535);
    for (size_t i = 0; i < packets.size(); ++i) {
      const Captured& c = packets[i];
      SCOPED_TRACE(std::string(link.capture) + " packet " + std::to_string(i));
      Header h;
      ASSERT_TRUE(h.Unmarshal(c.ospf).has_value());
      EXPECT_EQ(h.Version, 3);
      EXPECT_EQ(h.AreaID, ID(link.area));
      EXPECT_EQ(h.InstanceID, 0);
      EXPECT_EQ(h.PacketLength, c.ospf.size());
      EXPECT_EQ(PacketChecksum(c.ospf, c.src, c.dst), h.Checksum);
      ++by_type[h.Type];

      // Starts as a failure: a type without a case below leaves it unchanged, and the assertion
      // after the switch then reports "unknown type".
      Result<size_t> n = Fail(Code::kInvalid, "unknown type");
      switch (h.Type) {
        case kPacketHello: {
          auto p = ParseHello(c.ospf);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          n = p->body.Marshal(buf, h.RouterID, h.AreaID, h.InstanceID, c.src, c.dst);
          break;
        }
        case kPacketDBD: {
          auto p = ParseDBD(c.ospf);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          n = p->body.Marshal(buf, h.RouterID, h.AreaID, h.InstanceID, c.src, c.dst);
          break;
        }
        case kPacketLSRequest: {
          auto p = ParseLSRequest(c.ospf);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          n = p->body.Marshal(buf, h.RouterID, h.AreaID, h.InstanceID, c.src, c.dst);
          break;
        }
        case kPacketLSUpdate: {
          auto p = ParseLSUpdate(c.ospf);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          // Each LSA carries its own Fletcher checksum, separate from the packet checksum verified
          // above.
          for (auto lsa : p->body.LSAs) EXPECT_TRUE(VerifyFletcherChecksum(lsa));
          n = p->body.Marshal(buf, h.RouterID, h.AreaID, h.InstanceID, c.src, c.dst);
          break;
        }
        case kPacketLSAck: {
          auto p = ParseLSAck(c.ospf);
          ASSERT_TRUE(p.has_value()) << p.error().message();
          n = p->body.Marshal(buf, h.RouterID, h.AreaID, h.InstanceID, c.src, c.dst);
          break;
        }
      }
      ASSERT_TRUE(n.has_value()) << n.error().message();
      // The buffer is reused and may still hold the tail of a longer earlier packet, so only the
      // first n bytes are compared.
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), c.ospf);
    }
    // Every packet type occurs on every link.
    for (int t = kPacketHello; t <= kPacketLSAck; ++t) EXPECT_GT(by_type[t], 0) << link.capture << " " << t;
  }
}

// Replays the updates of one capture in order into an empty database, then compares in both
// directions: each LSA frr lists must be present with the same contents, and each one frr does not
// list must be explained.
TEST(Frr, RebuiltDatabaseMatchesTheRoutersOwn) {
  CapturedLogger log;
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.capture);
    // The database gets a clock that the test moves by hand, so LSA ages do not depend on how long
    // the test runs.
    auto clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
    auto db = NewLSDB(log.logger, LSDBOptions{.clock = clock});
    for (const Captured& c : ReadCapture(link.capture)) {
      // Failure to parse serves as the filter for the other packet types. A damaged update would
      // be skipped here too, but the packet test above fails on it.
      auto p = ParseLSUpdate(c.ospf);
      if (!p) continue;
      clock->Advance(std::chrono::seconds(2));  // the captures' own pace is not at stake
      for (auto lsa : p->body.LSAs) db->Install(lsa);
    }

    // What frr lists: the area's LSAs, the Link-LSAs of the capture's interface and
    // the AS-scoped ones.
    json frr = ReadJSON(std::string(link.router) + "-ospf6-database.json");
    std::vector<json> want;
    for (const auto& blk : frr["areaScopedLinkStateDb"]) {
      if (blk["areaId"] == link.area) {
        for (const auto& l : blk["lsa"]) want.push_back(l);
      }
    }
    for (const auto& blk : frr["interfaceScopedLinkStateDb"]) {
      // Link-LSAs are not flooded beyond their link, so those of the router's other interfaces
      // would never appear in this capture.
      if (blk["areaId"] == link.area && blk["interface"] == link.interface) {
        for (const auto& l : blk["lsa"]) want.push_back(l);
      }
    }
    for (const auto& blk : frr["asScopedLinkStateDb"]) {
      for (const auto& l : blk["lsa"]) want.push_back(l);
    }
    ASSERT_GE(want.size(), 13u);  // 17 for r1, 13 for r2 and r3

    for (const json& l : want) {
      uint16_t type = FrrType(l["type"]);
      std::string name = l["type"].get<std::string>() + " " + l["linkStateId"].get<std::string>() +
                         " " + l["advertisingRouter"].get<std::string>();
      auto e = db->Get(type, ID(l["linkStateId"]), ID(l["advertisingRouter"]));
      // Stops the test before `e` is dereferenced; the LSAs and links still to come are then not
      // checked.
      ASSERT_TRUE(e.has_value()) << name;
      // Sequence number, checksum and length together show that the same instance was kept, not
      // merely an LSA with the same key.
      EXPECT_EQ(e->Header.SeqNumber, l["lsSequenceNumber"].get<uint32_t>()) << name;
      EXPECT_EQ(e->Header.Checksum, l["checksum"].get<uint16_t>()) << name;
      EXPECT_EQ(e->Header.Length, l["length"].get<uint16_t>()) << name;
      // Other ages are not compared because the fake clock does not follow the capture's time. An
      // LSA at 3600 is being flushed, and that state must agree.
      if (l["age"] == 3600) {
        EXPECT_EQ(e->Header.Age(), 3600) << name;
      }
      // A failed ASSERT inside CheckBody returns only from CheckBody, so this loop continues with
      // the next LSA.
      CheckBody(type, *e->RawBytes, l, name);
    }
    // Ours may hold more only at MaxAge: a flush of an LSA never seen before is kept
    // until the next aging step, where frr drops it at once (RFC 5340 4.5, RFC 2328
    // 13 step 4).
    std::set<LSAKey> listed;
    for (const json& l : want) {
      // Built from the same three fields as KeyOf, so the lookup below matches entries by identity
      // and ignores their age and sequence number.
      listed.insert(LSAKey{FrrType(l["type"]), ID(l["linkStateId"]), ID(l["advertisingRouter"])});
    }
    size_t extra = 0;
    for (const auto& [type, count] : db->CountByType()) {
      for (const LSAEntry& e : db->GetByTypeShallow(type)) {
        if (listed.contains(KeyOf(e.Header))) continue;
        ++extra;
        EXPECT_EQ(e.Header.Age(), kMaxAge) << "not listed by frr: " << type << " "
                                           << Uint32ToDottedDecimal(e.Header.LSID) << " "
                                           << Uint32ToDottedDecimal(e.Header.AdvRouter);
      }
    }
    // With 17 listed and 1 extra the count must be 18. Since every listed LSA was found above,
    // this also fails if frr's list holds one key twice or the walk by type misses an entry.
    EXPECT_EQ(db->Count(), want.size() + extra);
    EXPECT_LE(extra, 2u);
  }
}

// The decoded body against frr's reading of the same LSA.
void CheckBody(uint16_t type, const std::vector<uint8_t>& raw, const json& l, const std::string& name) {
  SCOPED_TRACE(name);
  switch (type) {
    case kRouterLSA: {
      auto r = ParseRouterLSA(raw);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::string bits = l["bits"];
      // B is expected as the last character of frr's bits text, while E may stand anywhere in it.
      EXPECT_EQ((r->Flags & kRouterFlagB) != 0, bits.back() == 'B');
      EXPECT_EQ((r->Flags & kRouterFlagE) != 0, bits.find('E') != std::string::npos);
      // The bars keep the search from matching an R inside a longer option name.
      EXPECT_EQ((r->Options & kOptionR) != 0, l["options"].get<std::string>().find("|R|") != std::string::npos);
      const json& links = l["lsaDescription"];
      // Must stop on a mismatch, since the loop indexes both lists with the same `i`.
      ASSERT_EQ(r->Links.size(), links.size());
      for (size_t i = 0; i < links.size(); ++i) {
        const RouterLink& got = r->Links[i];
        const json& w = links[i];
        // Any text other than the two named ones is taken to mean a virtual link.
        EXPECT_EQ(got.Type, w["type"] == "Point-To-Point" ? kLinkPointToPoint
                            : w["type"] == "Transit-Network" ? kLinkTransit
                                                              : kLinkVirtual);
        EXPECT_EQ(got.Metric, w["metric"].get<uint16_t>());
        EXPECT_EQ(got.InterfaceID, ID(w["interfaceId"]));
        EXPECT_EQ(got.NeighborInterfaceID, ID(w["neighborInterfaceId"]));
        EXPECT_EQ(got.NeighborRouterID, ID(w["neighborRouterId"]));
      }
      break;
    }
    case kNetworkLSA: {
      auto n = ParseNetworkLSA(raw);
      ASSERT_TRUE(n.has_value());
      std::vector<uint32_t> want;
      for (const auto& r : l["attachedRouter"]) want.push_back(ID(r));
      // Comparing vectors also requires the same order as in frr's list.
      EXPECT_EQ(n->AttachedRouters, want);
      break;
    }
    case kIntraAreaPrefixLSA: {
      auto p = ParseIntraAreaPrefixLSA(raw);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->NumPrefixes, l["numberOfPrefix"].get<uint16_t>());
      EXPECT_EQ(p->RefLSType, FrrType(l["reference"]));
      EXPECT_EQ(p->RefLSID, ID(l["referenceId"]));
      EXPECT_EQ(p->RefAdvRouter, ID(l["referenceAdv"]));
      // NumPrefixes is the count the LSA claims, while Prefixes holds what decoded. Decoding stops
      // quietly at a bad prefix, so only this size check would reveal it.
      ASSERT_EQ(p->Prefixes.size(), l["prefix"].size());
      for (size_t i = 0; i < p->Prefixes.size(); ++i) {
        EXPECT_EQ(PrefixText(p->Prefixes[i]), l["prefix"][i]["prefix"]);
        EXPECT_EQ(p->Prefixes[i].Metric, l["prefix"][i]["metric"].get<uint16_t>());
      }
      break;
    }
    case kLinkLSA: {
      auto k = ParseLinkLSA(raw);
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(k->Priority, l["priority"].get<uint8_t>());
      // An LSA carrying "::" decodes to no address, so this must hold before the value is read.
      ASSERT_TRUE(k->LinkLocalAddr.has_value());
      EXPECT_EQ(AddrText(*k->LinkLocalAddr), l["linkLocalAddress"]);
      ASSERT_EQ(k->Prefixes.size(), l["numberOfPrefix"].get<size_t>());
      for (size_t i = 0; i < k->Prefixes.size(); ++i) {
        EXPECT_EQ(PrefixText(k->Prefixes[i]), l["prefix"][i]["prefix"]);
      }
      break;
    }
    case kInterAreaPrefixLSA: {
      auto p = ParseInterAreaPrefixLSA(raw);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->Metric, l["metric"].get<uint32_t>());
      EXPECT_EQ(PrefixText(p->Prefix), l["prefix"]);
      break;
    }
    case kInterAreaRouterLSA: {
      auto r = ParseInterAreaRouterLSA(raw);
      ASSERT_TRUE(r.has_value());
      // The metric and the destination are compared only where frr's output has them; otherwise
      // the test shows just that the LSA decodes.
      if (l.contains("metric")) {
        EXPECT_EQ(r->Metric, l["metric"].get<uint32_t>());
      }
      if (l.contains("destinationRouterId")) {
        EXPECT_EQ(r->DestRouterID, ID(l["destinationRouterId"]));
      }
      break;
    }
    case kASExternalLSA: {
      auto e = ParseASExternalLSA(raw);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Metric, l["metric"].get<uint32_t>());
      EXPECT_EQ(PrefixText(e->Prefix), l["prefix"]);
      // A leading E in frr's text means a type 2 external metric; anything else is expected to be
      // type 1.
      EXPECT_EQ(e->MetricType, l["bits"].get<std::string>()[0] == 'E' ? 2 : 1);
      EXPECT_EQ(e->ForwardingAddress.has_value(), l["forwardingAddressPresent"].get<bool>());
      // The decoder leaves the tag at 0 when the LSA has none, so a nonzero tag stands for
      // presence.
      EXPECT_EQ(e->ExternalRouteTag != 0, l["tagPresent"].get<bool>());
      EXPECT_EQ(e->RefLSType, l["referenceLsType"].get<uint16_t>());
      break;
    }
    // FrrType also knows NSSA, but there is no case for it above, so an NSSA-LSA in the lab data
    // would fail here until one is added.
    default:
      ADD_FAILURE() << "unexpected LS type " << type;
  }
}

TEST(Frr, HellosAgreeWithTheNeighbourTables) {
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.capture);
    // The last Hello each end sent.
    std::map<uint32_t, HelloPacket> last;
    for (const Captured& c : ReadCapture(link.capture)) {
      auto p = ParseHello(c.ospf);
      // Later Hellos overwrite earlier ones, because a router's first Hellos may not list its
      // neighbour yet, while frr's tables show the finished adjacency.
      if (p) last[p->header.RouterID] = p->body;
    }
    // Finding `self` by elimination below works only with exactly two routers on the link.
    ASSERT_EQ(last.size(), 2u);
    for (const auto& [router, interface] :
         {std::pair{link.router, link.interface}, std::pair{link.peer, link.peer_interface}}) {
      json frr = ReadJSON(std::string(router) + "-ospf6-neighbor.json");
      std::set<uint32_t> want;
      for (const auto& n : frr["neighbors"]) {
        // Applies to the router's neighbours on all interfaces, not only on this link.
        EXPECT_EQ(n["state"], "Full");
        if (n["interfaceName"] == interface) want.insert(ID(n["neighborId"]));
        // On the broadcast link the neighbour's role shows in the DR and BDR fields.
        if (n["interfaceName"] == interface && n["ifState"] == "DR") {
          // OSPFv3 names the designated router by router ID, not by address, so the field compares
          // directly with the neighbour ID. Both ends must name the same one.
          for (const auto& [id, h] : last) EXPECT_EQ(h.DesignatedRouter, ID(n["neighborId"]));
        }
        if (n["interfaceName"] == interface && n["ifState"] == "BDR") {
          for (const auto& [id, h] : last) EXPECT_EQ(h.BackupDesignatedRouter, ID(n["neighborId"]));
        }
      }
      // frr's table lists neighbours but not the router itself, so the sender missing from `want`
      // is the router the file belongs to.
      uint32_t self = 0;
      for (const auto& [id, h] : last) {
        if (!want.contains(id)) self = id;
      }
      // Zero means that both senders were listed as neighbours, and indexing `last` with it would
      // add an empty entry.
      ASSERT_NE(self, 0u) << router;
      EXPECT_EQ(std::set<uint32_t>(last[self].Neighbors.begin(), last[self].Neighbors.end()), want)
          << router << " is " << Uint32ToDottedDecimal(self);
      // Its own Router-LSA names the peer's interface by the ID of the peer's Hellos.
      uint32_t peer = *want.begin();
      json db = ReadJSON(std::string(router) + "-ospf6-database.json");
      int seen = 0;
      for (const auto& blk : db["areaScopedLinkStateDb"]) {
        for (const auto& l : blk["lsa"]) {
          if (l["type"] != "Router" || ID(l["advertisingRouter"]) != self) continue;
          for (const auto& d : l["lsaDescription"]) {
            // Only point-to-point entries name the peer's own interface; a transit entry refers to
            // the designated router's.
            if (d["type"] == "Point-To-Point" && ID(d["neighborRouterId"]) == peer) {
              EXPECT_EQ(ID(d["neighborInterfaceId"]), last[peer].InterfaceID);
              ++seen;
            }
          }
        }
      }
      // Elsewhere a matching entry must exist, or the comparison above could pass by never
      // running.
      if (std::string(link.capture) != "ospfv3-r3-r4.pcap") {
        EXPECT_GT(seen, 0) << router;
      }
    }
  }
}

}  // namespace
}  // namespace lantix::ospf::v3
