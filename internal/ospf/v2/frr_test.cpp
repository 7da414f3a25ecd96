// The library against real packets: the captures of a lab of frr routers and the
// databases and neighbours those routers reported (testdata/frr).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "internal/ospf/bytes.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/fixtures_test_support.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/opaque.h"
#include "internal/ospf/v2/packet.h"
#include "internal/testutil/captures/captures.h"

namespace lantix::ospf::v2 {
namespace {

namespace cap = testutil::captures;
using testing::IP;
using testing::TestLogger;

// One captured link. In every row `a` is the router ID of `router`, the end whose reported state
// is compared. `md5` says whether the packets carry MD5 digests, and `broadcast` whether the link
// has a designated router.
struct Capture {
  const char* file;
  const char* router;  // the end it was captured on
  const char* area;
  uint32_t a, b;  // the two routers of the link
  bool md5;
  bool broadcast;
};

const Capture kCaptures[] = {
    {"ospfv2-r1-r2.pcap", "r1", "0.0.0.1", IP("198.18.0.1"), IP("198.18.0.2"), true, false},
    {"ospfv2-r2-r3.pcap", "r2", "0.0.0.0", IP("198.18.0.2"), IP("198.18.0.3"), false, false},
    {"ospfv2-r3-r4.pcap", "r3", "0.0.0.0", IP("198.18.0.3"), IP("198.18.0.4"), false, true},
};

// The lab writes the packets per type of each capture into its README:
// "| ospfv2-r1-r2.pcap | 58 | 30 | 5 | 2 | 12 | 9 | 58 |" (all, Hello, DBD, LSR, LSU,
// LSAck, with MD5).
std::vector<int> CountsFromReadme(const std::string& file) {
  std::ifstream in(cap::FrrFixture("README.md"));
  std::string line;
  while (std::getline(in, line)) {
    // The bars are part of the match, so a mention of the file in running text, or a longer name
    // that merely starts the same, is not taken for its row.
    if (line.rfind("| " + file + " |", 0) != 0) continue;
    std::vector<int> out;
    // Skips "| ", the name and " |", four characters besides the name, so the cells start at the
    // first count.
    std::stringstream ss(line.substr(file.size() + 4));
    std::string cell;
    while (std::getline(ss, cell, '|')) {
      // Cells without a digit are left out, because std::stoi throws on them. The row shown above
      // gives 58, 30, 5, 2, 12, 9 and 58.
      if (cell.find_first_of("0123456789") != std::string::npos) out.push_back(std::stoi(cell));
    }
    return out;
  }
  // No row for the file gives an empty list, which the caller's test for seven numbers reports.
  return {};
}

// `time` is when the frame was captured; the database test sets its clock by it.
struct Packet {
  Time time;
  std::vector<uint8_t> bytes;
};

// Returns the OSPF packets of a capture in the order they were seen. Frames without an OSPF
// payload are passed over.
std::vector<Packet> ReadOSPF(const std::string& file) {
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and tested again before the frames are read.
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  std::vector<Packet> out;
  if (!frames) return out;
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p) continue;
    // OSPFv2 runs over IPv4, so packets from any other kind of address are left out.
    if (p->source.version != 4) continue;
    out.push_back(Packet{f.timestamp, std::vector<uint8_t>(p->payload.begin(), p->payload.end())});
  }
  return out;
}

// Parsing runs with exceptions off, so malformed JSON comes back as a discarded value instead of
// throwing.
nlohmann::json ReadJSON(const std::string& name) {
  std::ifstream in(cap::FrrFixture(name));
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in, nullptr, false);
}

// One object checks a whole capture, both routers' packets in turn. With MD5 it therefore also
// requires that neither router's sequence number ever falls during the capture.
std::shared_ptr<Authenticator> AuthFor(const Capture& c) {
  return c.md5 ? NewAuthenticator("md5", 1, "lab-ospf-md5-key", "", "") : NewAuthenticator("", 0, "", "", "");
}

// The packet as Marshal writes it: the authentication field is left zero (the
// authenticator's Sign fills it in), and a trailing digest is not part of it.
std::vector<uint8_t> Unsigned(const std::vector<uint8_t>& raw) {
  // Cutting at the header's length field removes the digest: 64 received bytes with a length of 48
  // leave 48.
  std::vector<uint8_t> p(raw.begin(), raw.begin() + Load16(raw.data() + 2));
  for (size_t i = 16; i < 24; ++i) p[i] = 0;
  if (Load16(p.data() + 14) == kAuTypeSimple) Store16(p.data() + 12, PacketChecksum(p));
  return p;
}

// Works for any packet type that has `Hdr` and `Marshal`. A failed ASSERT leaves only this
// function, and the test that called it goes on with the next packet.
template <typename P>
void ExpectReencodes(const P& parsed, const std::vector<uint8_t>& raw, const Authenticator& auth, int index) {
  std::vector<uint8_t> buf(4096);
  auto n = parsed.Marshal(buf, parsed.Hdr.RouterID, parsed.Hdr.AreaID, auth);
  ASSERT_TRUE(n) << index << ": " << n.error().message();
  // Cut to the bytes Marshal wrote, so the comparison covers the length as well as the contents.
  buf.resize(*n);
  EXPECT_EQ(buf, Unsigned(raw)) << "packet " << index;
}

// Takes every packet of a capture through verification, header decoding, body decoding and
// re-encoding, and counts them by type against the lab's table. The Hellos seen last are then
// compared with the neighbour state the router reported.
TEST(FrrCaptures, EveryPacketVerifiesDecodesAndReencodes) {
  for (const auto& c : kCaptures) {
    SCOPED_TRACE(c.file);
    auto packets = ReadOSPF(c.file);
    auto want = CountsFromReadme(c.file);
    // ASSERT, because want[0] to want[6] are read below without another check.
    ASSERT_EQ(want.size(), 7u) << "no packet counts for " << c.file << " in testdata/frr/README.md";
    ASSERT_EQ(static_cast<int>(packets.size()), want[0]);
    auto auth = AuthFor(c);
    std::map<uint8_t, int> per_type;
    int lsas = 0;
    // Index 0 is router `a`, index 1 router `b`. Each Hello replaces the one before, so the last
    // of each end remains.
    std::optional<HelloPacket> last_hello[2];
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& raw = packets[i].bytes;
      auto st = auth->Verify(raw);
      ASSERT_TRUE(st) << i << ": " << st.error().message();
      Header h;
      ASSERT_TRUE(h.Unmarshal(raw));
      EXPECT_EQ(h.Version, 2);
      EXPECT_EQ(Uint32ToDottedDecimal(h.AreaID), c.area);
      EXPECT_TRUE(h.RouterID == c.a || h.RouterID == c.b) << Uint32ToDottedDecimal(h.RouterID);
      EXPECT_EQ(h.AuType, c.md5 ? kAuTypeCryptographic : kAuTypeNull);
      ++per_type[h.Type];
      switch (h.Type) {
        case kTypeHello: {
          auto p = ParseHello(raw);
          ASSERT_TRUE(p) << i << ": " << p.error().message();
          EXPECT_EQ(p->HelloInterval, 2);
          EXPECT_EQ(p->RouterDeadInterval, 8u);
          ExpectReencodes(*p, raw, *auth, static_cast<int>(i));
          last_hello[h.RouterID == c.a ? 0 : 1] = *p;
          break;
        }
        case kTypeDBD: {
          auto p = ParseDBD(raw);
          ASSERT_TRUE(p) << i << ": " << p.error().message();
          ExpectReencodes(*p, raw, *auth, static_cast<int>(i));
          break;
        }
        case kTypeLSRequest: {
          auto p = ParseLSRequest(raw);
          ASSERT_TRUE(p) << i << ": " << p.error().message();
          EXPECT_FALSE(p->Requests.empty());
          ExpectReencodes(*p, raw, *auth, static_cast<int>(i));
          break;
        }
        case kTypeLSUpdate: {
          auto p = ParseLSUpdate(raw);
          ASSERT_TRUE(p) << i << ": " << p.error().message();
          ExpectReencodes(*p, raw, *auth, static_cast<int>(i));
          for (const auto& lsa : p->LSAs) {
            ++lsas;
            // Two separate checks: the stored checksum must verify, and computing it afresh must
            // give the same value. 16 is the checksum's offset in the LSA header.
            EXPECT_TRUE(VerifyFletcherChecksum(lsa));
            // The checksum as this library computes it is the one frr wrote.
            EXPECT_EQ(FletcherChecksum(lsa, 16), Load16(lsa.data() + 16));
          }
          break;
        }
        case kTypeLSAck: {
          auto p = ParseLSAck(raw);
          ASSERT_TRUE(p) << i << ": " << p.error().message();
          ExpectReencodes(*p, raw, *auth, static_cast<int>(i));
          break;
        }
        default:
          // OSPFv2 has just the five types handled above, so anything else means the packet was
          // misread.
          ADD_FAILURE() << "packet type " << int(h.Type);
      }
    }
    EXPECT_EQ(per_type[kTypeHello], want[1]);
    EXPECT_EQ(per_type[kTypeDBD], want[2]);
    EXPECT_EQ(per_type[kTypeLSRequest], want[3]);
    EXPECT_EQ(per_type[kTypeLSUpdate], want[4]);
    EXPECT_EQ(per_type[kTypeLSAck], want[5]);
    // Every packet has verified by now, so on an MD5 link the number with a digest is the total,
    // and on the others it is zero.
    EXPECT_EQ(c.md5 ? static_cast<int>(packets.size()) : 0, want[6]);
    // Without this, a capture that held no LSA would pass although its checksum tests never ran.
    EXPECT_GT(lsas, 0);

    // The last Hellos of both ends list each other, as frr's neighbour tables say.
    auto neighbors = ReadJSON(std::string(c.router) + "-ospf-neighbor.json");
    // Takes the digit of the router's name as the last octet: "r3" gives 198.18.0.3. This holds
    // for one-digit names.
    uint32_t here = IP((std::string("198.18.0.") + c.router[1]).c_str());
    uint32_t peer = here == c.a ? c.b : c.a;
    ASSERT_TRUE(neighbors["neighbors"].contains(Uint32ToDottedDecimal(peer)));
    EXPECT_EQ(neighbors["neighbors"][Uint32ToDottedDecimal(peer)][0]["converged"], "Full");
    ASSERT_TRUE(last_hello[0] && last_hello[1]);
    // A router lists a neighbour only after hearing from it, so early Hellos may have an empty
    // list; that is why the last ones are compared.
    EXPECT_EQ(last_hello[0]->Neighbors, std::vector<uint32_t>{c.b});
    EXPECT_EQ(last_hello[1]->Neighbors, std::vector<uint32_t>{c.a});
    if (c.broadcast) {
      // r3 is DR and r4 BDR on the LAN (frr: r4 "Full/Backup").
      EXPECT_EQ(neighbors["neighbors"]["198.18.0.4"][0]["role"], "Backup");
      EXPECT_EQ(last_hello[0]->DesignatedRouter, IP("198.18.34.3"));
      EXPECT_EQ(last_hello[0]->BackupDesignatedRouter, IP("198.18.34.4"));
      EXPECT_EQ(last_hello[0]->NetworkMask, IP("255.255.255.0"));
    } else {
      // Point-to-point links elect no designated router, so the field stays zero.
      EXPECT_EQ(last_hello[0]->DesignatedRouter, 0u);
    }
  }
}

// For numbers that frr writes as hexadecimal text, with or without a leading 0x: "80000001" gives
// 0x80000001. Text that is not a number throws.
uint32_t Hex(const nlohmann::json& v) { return static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16)); }

// Feeds the LSAs of each capture into a new database and compares it with the one frr reported.
// Each reported row must be found with the same sequence number and checksum, and the counts per
// type must agree, so an LSA too many is noticed as well as one too few.
TEST(FrrCaptures, DatabaseFromTheFloodedLSAsMatchesFrr) {
  for (const auto& c : kCaptures) {
    SCOPED_TRACE(c.file);
    auto packets = ReadOSPF(c.file);
    ASSERT_FALSE(packets.empty());
    TestLogger log;
    auto clock = std::make_shared<FakeClock>(packets.front().time);
    LSDBOptions opts;
    opts.clock = clock;
    auto db = NewLSDB(log.logger, opts);
    for (const auto& p : packets) {
      // Moves the fake clock to the moment this packet was captured before anything is installed,
      // so the database sees the lab's timing and not the test's. The first step is zero, as the
      // clock starts at the first packet's time.
      clock->Advance(p.time - clock->Now());
      // Parsing doubles as the filter: Hellos and the other types fail here and are skipped.
      auto lsu = ParseLSUpdate(p.bytes);
      if (!lsu) continue;
      // The outcome is not looked at here; rejections are searched for in the log at the end.
      for (const auto& lsa : lsu->LSAs) db->Install(lsa);
    }

    auto frr = ReadJSON(std::string(c.router) + "-ospf-database.json");
    const auto& area = frr["areas"][c.area];
    // Maps the name of a list in frr's JSON to its LSA type. External LSAs belong to no area, so
    // they are not in this table and are checked after it.
    struct List {
      const char* key;
      uint8_t type;
    } lists[] = {{"routerLinkStates", kRouterLSA},         {"networkLinkStates", kNetworkLSA},
                 {"summaryLinkStates", kSummaryLSA},       {"asbrSummaryLinkStates", kASBRSummaryLSA},
                 {"areaLocalOpaqueLsa", kOpaqueAreaLSA}};
    std::map<uint8_t, size_t> want_counts;
    // Looks a row up by type, link-state ID and advertising router, which together identify an
    // LSA, then compares the decoded body with what frr says. A failed ASSERT ends only the check
    // of this row.
    auto check = [&](const nlohmann::json& row, uint8_t type) {
      ++want_counts[type];
      uint32_t lsid = IP(row["lsId"].get<std::string>().c_str());
      uint32_t adv = IP(row["advertisedRouter"].get<std::string>().c_str());
      auto e = db->Get(type, lsid, adv);
      ASSERT_TRUE(e) << int(type) << " " << row["lsId"] << " " << row["advertisedRouter"];
      EXPECT_EQ(e->Header.SeqNumber, Hex(row["sequenceNumber"])) << row.dump();
      EXPECT_EQ(e->Header.Checksum, Hex(row["checksum"])) << row.dump();
      auto raw = e->Raw();
      switch (type) {
        case kRouterLSA: {
          auto r = ParseRouterLSA(raw);
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->Links.size(), row["numOfRouterLinks"].get<size_t>());
          // Exact re-encoding, age included.
          std::vector<uint8_t> buf(raw.size());
          ASSERT_TRUE(MarshalRouterLSA(buf, 0, r->Flags, r->Links, r->Header));
          EXPECT_EQ(buf, std::vector<uint8_t>(raw.begin(), raw.end()));
          if (adv == IP("198.18.0.2")) {
            EXPECT_TRUE(r->Flags & kRouterFlagB);  // the ABR
          }
          if (adv == IP("198.18.0.3")) {
            EXPECT_TRUE(r->Flags & kRouterFlagE);  // the ASBR
          }
          break;
        }
        case kNetworkLSA: {
          auto n = ParseNetworkLSA(raw);
          ASSERT_TRUE(n) << n.error().message();
          EXPECT_EQ(n->NetworkMask, IP("255.255.255.0"));
          std::vector<uint32_t> attached = n->AttachedRouters;
          // Sorted so that the comparison does not depend on the order in which the LSA lists the
          // routers.
          std::sort(attached.begin(), attached.end());
          EXPECT_EQ(attached, (std::vector<uint32_t>{IP("198.18.0.3"), IP("198.18.0.4")}));
          break;
        }
        case kSummaryLSA: {
          auto s = ParseSummaryLSA(raw);
          ASSERT_TRUE(s) << s.error().message();
          std::string addr = row["summaryAddress"];
          int len = std::stoi(addr.substr(addr.find('/') + 1));
          // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. A /24 shifts by 8
          // and gives 0xFFFFFF00.
          uint32_t mask = len == 0 ? 0 : ~0u << (32 - len);
          EXPECT_EQ(s->NetworkMask, mask) << addr;
          EXPECT_EQ(Uint32ToDottedDecimal(s->Header.LSID), addr.substr(0, addr.find('/')));
          break;
        }
        case kASBRSummaryLSA: {
          auto s = ParseSummaryLSA(raw);
          ASSERT_TRUE(s) << s.error().message();
          // This type describes the way to a router, not to a network, so the mask is zero.
          EXPECT_EQ(s->NetworkMask, 0u);
          break;
        }
        case kASExternalLSA: {
          auto x = ParseASExternalLSA(raw);
          ASSERT_TRUE(x) << x.error().message();
          EXPECT_EQ(row["metricType"], x->MetricType == 2 ? "E2" : "E1");
          EXPECT_EQ(x->ExternalRouteTag, row["tag"].get<uint32_t>());
          // The LSA holds no prefix in text form, so "/24" is added by hand; the next line
          // confirms the mask that goes with it.
          EXPECT_EQ(Uint32ToDottedDecimal(x->Header.LSID) + "/24", row["route"]);
          EXPECT_EQ(x->NetworkMask, IP("255.255.255.0"));
          break;
        }
        case kOpaqueAreaLSA: {
          // The top byte of an opaque LSA's link-state ID gives its type and decides which parser
          // fits.
          uint8_t opaque = OpaqueType(lsid);
          uint32_t number = adv & 0xFF;  // r<N> has router ID 198.18.0.N
          if (opaque == kOpaqueRouterInformation) {
            auto ri = ParseRouterInformationLSA(raw);
            ASSERT_TRUE(ri) << ri.error().message();
            ASSERT_EQ(ri->SRGBRanges.size(), 1u);
            EXPECT_EQ(ri->SRGBRanges[0].First, (SIDLabel{16000, true}));
            EXPECT_EQ(ri->SRGBRanges[0].RangeSize, 8000u);  // 16000-23999
            // frr's form of "node-msd 8": one 4-byte value 00 08 00 00.
            ASSERT_EQ(ri->NodeMSD.size(), 2u);
            // The four bytes split into two pairs of type and value, 0 and 8, then 0 and 0; the
            // first pair carries the configured depth.
            EXPECT_EQ(ri->NodeMSD[0].Value, 8);
            EXPECT_EQ(ri->BaseMPLSImpositionMSD(), 8);
            ASSERT_EQ(ri->SRLBRanges.size(), 1u);
            EXPECT_EQ(ri->SRLBRanges[0].First, (SIDLabel{15000, true}));
            EXPECT_FALSE(ri->SRAlgorithms.empty());
          } else if (opaque == kOpaqueExtendedPrefix) {
            auto ep = ParseExtendedPrefixLSA(raw);
            ASSERT_TRUE(ep) << ep.error().message();
            ASSERT_EQ(ep->Prefixes.size(), 1u);
            EXPECT_EQ(ep->Prefixes[0].Prefix, adv);  // the loopback /32
            EXPECT_EQ(ep->Prefixes[0].PrefixLength, 32);
            ASSERT_EQ(ep->Prefixes[0].PrefixSIDs.size(), 1u);
            // An index and not a label, hence false. For r3 it is 3, which on top of the range
            // starting at 16000 means label 16003.
            EXPECT_EQ(ep->Prefixes[0].PrefixSIDs[0].SID, (SIDLabel{number, false}));
          } else if (opaque == kOpaqueExtendedLink) {
            auto el = ParseExtendedLinkLSA(raw);
            ASSERT_TRUE(el) << el.error().message();
            ASSERT_EQ(el->Links.size(), 1u);
            // A protected and an unprotected Adj-SID per adjacency, labels from the SRLB.
            const auto& link = el->Links[0];
            ASSERT_EQ(link.AdjSIDs.size(), 2u);
            // The B flag marks the protected one, which frr lists first.
            EXPECT_EQ(link.AdjSIDs[0].Flags & kAdjSIDFlagB, kAdjSIDFlagB);
            EXPECT_EQ(link.AdjSIDs[1].Flags & kAdjSIDFlagB, 0);
            for (const auto& a : link.AdjSIDs) {
              EXPECT_TRUE(a.SID.IsLabel);
              // The local block starts at 15000 and the global one at 16000, so a label from the
              // wrong block fails one of these two bounds.
              EXPECT_GE(a.SID.Value, 15000u);
              EXPECT_LT(a.SID.Value, 16000u);
              // The LAN form names the neighbour; on the LAN r3 (DR) speaks of r4.
              if (link.LinkType == kLinkTransit && adv == IP("198.18.0.3")) {
                EXPECT_EQ(a.NeighborID, IP("198.18.0.4"));
              }
            }
          } else {
            ADD_FAILURE() << "opaque type " << int(opaque);
          }
          break;
        }
      }
    };
    for (const auto& l : lists) {
      // A list can be missing when the area has no LSA of that type. If the database did hold one,
      // the count comparison below would show it.
      if (!area.contains(l.key)) continue;
      for (const auto& row : area[l.key]) check(row, l.type);
    }
    for (const auto& row : frr["asExternalLinkStates"]) check(row, kASExternalLSA);
    // Compares whole maps, so a type without any row must be missing from the database's counts
    // too, not merely be zero.
    EXPECT_EQ(db->CountByType(), want_counts);
    EXPECT_FALSE(log.writer->Contains("rejected"));
  }
}

}  // namespace
}  // namespace lantix::ospf::v2
