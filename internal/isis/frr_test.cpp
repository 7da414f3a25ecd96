// The library against real IS-IS traffic: the PDUs frr 8.4 exchanged in the lab of
// testdata/frr, and frr's own view of the resulting databases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/isis/auth.h"
#include "internal/isis/buffer_pool.h"
#include "internal/isis/capability.h"
#include "internal/isis/checksum.h"
#include "internal/isis/neighbor.h"
#include "internal/isis/pdu.h"
#include "internal/isis/reachability.h"
#include "internal/isis/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

namespace fs = std::filesystem;

std::string FrrDir() { return testutil::SourceDir() + "/testdata/frr"; }

std::string ReadText(const std::string& path) {
  auto b = testing::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// The IS-IS PDUs of a pcap of Ethernet frames with 802.3 length and LLC FE FE 03.
std::vector<std::vector<uint8_t>> PDUsOf(const std::string& path) {
  auto b = testing::ReadFile(path);
  std::vector<std::vector<uint8_t>> out;
  // A pcap file starts with a 24-byte global header; a shorter file yields no PDUs.
  if (b.size() < 24) return out;
  // Reads without a bounds check, so callers must make sure that four bytes remain.
  auto le32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  // This magic number read as little-endian fixes the byte order that le32 assumes for the
  // remaining headers. Link type 1 is Ethernet, which the frame offsets below depend on.
  EXPECT_EQ(le32(0), 0xa1b2c3d4u) << path;
  EXPECT_EQ(le32(20), 1u) << "link type of " << path;
  // Each record has a 16-byte header with the captured length at offset 8, followed by the frame.
  for (size_t at = 24; at + 16 <= b.size();) {
    size_t len = le32(at + 8);
    size_t frame = at + 16;
    // Moves on to the next record before the frame is examined, so that the continue below skips
    // just this frame.
    at = frame + len;
    // Stops at a record cut off by the end of the file, or at a frame with no room for 14 bytes of
    // Ethernet header and 3 of LLC.
    if (at > b.size() || len < 17) break;
    // Bytes 12-13 are big-endian, unlike the pcap headers. Up to 1500 they are an 802.3 length;
    // larger values are an EtherType, and such frames are not IS-IS.
    size_t eth_len = size_t(b[frame + 12]) << 8 | b[frame + 13];
    if (eth_len > 1500 || b[frame + 14] != 0xFE || b[frame + 15] != 0xFE || b[frame + 16] != 0x03) continue;
    // The 802.3 length counts the 3 LLC bytes but not the padding of short frames. A 60-byte frame
    // with length 38 gives min(35, 43) = 35 bytes of PDU and drops 8 of padding.
    size_t pdu_len = std::min(eth_len - 3, len - 17);
    out.emplace_back(b.begin() + frame + 17, b.begin() + frame + 17 + pdu_len);
  }
  return out;
}

// Hostname → system ID, from every router's "show isis hostname".
std::map<std::string, std::string> Hostnames() {
  std::map<std::string, std::string> out;
  std::regex line(R"(([0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4})\s+(\S+))");
  for (const auto& e : fs::directory_iterator(FrrDir())) {
    if (e.path().filename().string().find("-isis-hostname.txt") == std::string::npos) continue;
    std::istringstream in(ReadText(e.path()));
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
      // Several routers list the same names; a repeated name overwrites its entry.
      if (std::regex_search(l, m, line)) out[m[2]] = m[1];
    }
  }
  return out;
}

// One LSP as "show isis database detail" prints it.
struct DumpedLSP {
  int level = 0;
  std::string id;  // system ID form
  unsigned pdu_len = 0;
  uint32_t seq = 0;
  uint16_t checksum = 0;
  // Kept as the printed text, such as "1/0/0" for the attached, partition and overload bits.
  std::string att_p_ol;
  bool own = false;  // printed by the router that originated it
  std::vector<std::string> lines;  // the TLV lines this test compares, trimmed, sorted
};

// The line kinds compared with the decoders' output.
bool Compared(const std::string& l) {
  // A kind listed here must also be written by DecodedLines in the same words, and the reverse,
  // because the two lists are compared as a whole.
  static const char* kinds[] = {"Protocols Supported:", "HMAC-MD5:", "Area Address:", "Hostname:", "TE Router ID:",
                                "Router Capability:", "Segment Routing:", "SR Local Block", "Extended Reachability:",
                                "Remote Interface IP", "Adjacency-SID:", "Lan-Adjacency-SID:", "Neighbor-ID:",
                                "IPv4 Interface Address:", "Extended IP Reachability:", "SR Prefix-SID",
                                "IPv6 Reachability:"};
  for (const char* k : kinds) {
    // Matches at the start of the line only, so "Lan-Adjacency-SID:" needs its own entry beside
    // "Adjacency-SID:".
    if (l.rfind(k, 0) == 0) return true;
  }
  return false;
}

// Reads the dumps line by line: a level heading sets the level, an LSP heading opens an entry, and
// the lines after it belong to that entry. The result is keyed by level and LSP ID, since the same
// ID can exist in both levels.
std::map<std::pair<int, std::string>, DumpedLSP> Dumps(const std::map<std::string, std::string>& hosts) {
  std::map<std::pair<int, std::string>, DumpedLSP> out;
  // The groups are name, pseudonode number, fragment, own mark, PDU length, sequence number,
  // checksum and flags. The hold time is matched but not captured, because it differs from one
  // dump to the next.
  std::regex header(R"(^(\S+)\.([0-9a-f]{2})-([0-9a-f]{2})\s+(\*?)\s+(\d+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\d+\s+(\S+))");
  std::regex level(R"(IS-IS Level-(\d) link-state database)");
  for (const auto& e : fs::directory_iterator(FrrDir())) {
    if (e.path().filename().string().find("-isis-database.txt") == std::string::npos) continue;
    std::istringstream in(ReadText(e.path()));
    std::string l;
    int lvl = 0;
    DumpedLSP* cur = nullptr;
    std::smatch m;
    while (std::getline(in, l)) {
      if (std::regex_search(l, m, level)) {
        lvl = std::stoi(m[1]);
        // No LSP is open until the next heading, so lines in between are not added to the last one
        // of the previous level.
        cur = nullptr;
      } else if (std::regex_search(l, m, header)) {
        std::string name = m[1];
        // The dump shows hostnames where the decoder gives system IDs. A name without a mapping is
        // kept as printed.
        std::string sys = hosts.count(name) ? hosts.at(name) : name;
        DumpedLSP d;
        d.level = lvl;
        d.id = sys + "." + std::string(m[2]) + "-" + std::string(m[3]);
        d.own = m[4] == "*";
        d.pdu_len = std::stoul(m[5]);
        d.seq = std::stoul(m[6], nullptr, 16);
        d.checksum = static_cast<uint16_t>(std::stoul(m[7], nullptr, 16));
        d.att_p_ol = m[8];
        // Every router prints the same LSP; keep one, preferring a router that did not
        // originate it: frr 8.4 leaves out some adjacency SIDs when printing its own LSP.
        auto [it, fresh] = out.try_emplace({lvl, d.id}, d);
        if (!fresh && it->second.own && !d.own) {
          // Replaces the whole entry, its lines included, so that the lines of two dumps do not
          // mix.
          it->second = d;
          fresh = true;
        }
        // Null for a copy that is not kept, which makes the branch below skip its lines; otherwise
        // they would be listed twice. The pointer stays valid as the map grows, because std::map
        // does not move its elements.
        cur = fresh ? &it->second : nullptr;
      } else if (cur) {
        auto first = l.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        std::string t = l.substr(first);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        // DecodedLines writes no flags for prefix SIDs, so they are cut off here. Without ",
        // Flags" the search gives npos and the line stays whole.
        if (t.rfind("SR Prefix-SID", 0) == 0) t = t.substr(0, t.find(", Flags"));
        if (Compared(t)) cur->lines.push_back(t);
      }
    }
  }
  // DecodedLines sorts as well, so the order in which TLVs are printed does not matter.
  for (auto& [k, d] : out) std::sort(d.lines.begin(), d.lines.end());
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

std::string Flag(bool b) { return b ? "1" : "0"; }

// The same lines, from this library's decoders.
std::vector<std::string> DecodedLines(const LSP& lsp) {
  // The texts copy frr's output to the character, including the space before the comma in the
  // Router Capability line. TLV types without a case add nothing, in step with the kinds that
  // Compared lets through.
  std::vector<std::string> out;
  for (const TLV& t : lsp.TLVs) {
    switch (t.Type) {
      case kTLVProtocolsSupported: {
        std::string s = "Protocols Supported: ";
        auto ids = DecodeProtocolsSupportedTLV(t.Value);
        for (size_t i = 0; i < ids.size(); ++i) {
          // An unknown protocol becomes "?", so it shows up as a difference instead of vanishing.
          s += (i ? ", " : "") + std::string(ids[i] == kNLPIDIPv4 ? "IPv4" : ids[i] == kNLPIDIPv6 ? "IPv6" : "?");
        }
        out.push_back(s);
        break;
      }
      case kTLVAuthentication: {
        auto a = DecodeAuthenticationTLV(t.Value);
        if (a && a->Type == kAuthTypeHMACMD5) out.push_back("HMAC-MD5: " + Hex(a->Value));
        break;
      }
      case kTLVAreaAddresses: {
        auto areas = DecodeAreaAddressesTLV(t.Value);
        for (const auto& a : areas.value()) out.push_back("Area Address: " + a.String());
        break;
      }
      case kTLVHostname: out.push_back("Hostname: " + *DecodeHostnameTLV(t.Value)); break;
      case kTLVTERouterID: out.push_back("TE Router ID: " + FormatIPAddr(*DecodeTERouterIDTLV(t.Value))); break;
      case kTLVIPInterfaceAddress: {
        auto addrs = DecodeIPInterfaceAddressTLV(t.Value);
        for (const auto& a : addrs.value()) out.push_back("IPv4 Interface Address: " + FormatIPAddr(a));
        break;
      }
      case kTLVRouterCapability: {
        auto c = DecodeRouterCapabilityTLV(t.Value);
        out.push_back(fmt::format("Router Capability: {} , D:{}, S:{}", FormatIPAddr(IPv4Addr(c->RouterID)),
                                  Flag(c->Flags & 0x02), Flag(c->Flags & 0x01)));
        // One line is written for the first range alone, and none when the list is empty. The same
        // holds for the local block below.
        if (c->SRCapability && !c->SRCapability->SRGB.empty()) {
          out.push_back(fmt::format("Segment Routing: I:{} V:{}, Global Block Base: {} Range: {}",
                                    Flag(c->SRCapability->Flags & 0x80), Flag(c->SRCapability->Flags & 0x40),
                                    c->SRCapability->SRGB[0].SID, c->SRCapability->SRGB[0].Range));
        }
        if (c->SRLocalBlock && !c->SRLocalBlock->Ranges.empty()) {
          out.push_back(fmt::format("SR Local Block Base: {} Range: {}", c->SRLocalBlock->Ranges[0].SID,
                                    c->SRLocalBlock->Ranges[0].Range));
        }
        break;
      }
      case kTLVExtISReachability:
        for (const auto& e : DecodeExtISReachabilityTLV(t.Value)) {
          out.push_back(fmt::format("Extended Reachability: {} (Metric: {})", e.NeighborID.String(), e.Metric));
          for (const TLV& s : e.SubTLVs) {
            // These sub-TLVs are read from their raw bytes, so the length is checked before an
            // address is built: 4 bytes for type 8 and 16 for type 13. Both texts start with
            // "Remote Interface IP", and a single entry in Compared covers them.
            if (s.Type == 8 && s.Value.size() == 4) {
              out.push_back("Remote Interface IP Address(es): " + FormatIPAddr(IPv4Addr(s.Value)));
            } else if (s.Type == 13 && s.Value.size() == 16) {
              out.push_back("Remote Interface IPv6 Address(es): " + FormatIPAddr(IPv6Addr(s.Value)));
            }
          }
          for (const auto& a : e.AdjSIDs) {
            out.push_back(fmt::format("{}: {}, Weight: {}, Flags: F:{} B:{}, V:{}, L:{}, S:{}, P:{}",
                                      a.NeighborSystemID ? "Lan-Adjacency-SID" : "Adjacency-SID", a.SID, a.Weight,
                                      Flag(a.Flags & kAdjSIDFlagF), Flag(a.Flags & kAdjSIDFlagB),
                                      Flag(a.Flags & kAdjSIDFlagV), Flag(a.Flags & kAdjSIDFlagL),
                                      Flag(a.Flags & kAdjSIDFlagS), Flag(a.Flags & kAdjSIDFlagP)));
            if (a.NeighborSystemID) out.push_back("Neighbor-ID: " + a.NeighborSystemID->String());
          }
        }
        break;
      case kTLVExtIPReachability:
      case kTLVIPv6Reachability: {
        bool v6 = t.Type == kTLVIPv6Reachability;
        // Both decoders return the same kind of entry list, so the two address families share the
        // loop and differ in the label alone.
        auto entries = v6 ? DecodeIPv6ReachabilityTLV(t.Value) : DecodeExtIPReachabilityTLV(t.Value);
        EXPECT_TRUE(entries.has_value()) << entries.error().message();
        // Leaves the switch after a failed decode, before the entries are read.
        if (!entries) break;
        for (const auto& e : *entries) {
          out.push_back(fmt::format("{}: {} (Metric: {})", v6 ? "IPv6 Reachability" : "Extended IP Reachability",
                                    FormatIPPrefix(e.Prefix), e.Metric));
          for (const auto& p : e.PrefixSIDs) {
            out.push_back(fmt::format("SR Prefix-SID {}: {}, Algorithm: {}", p.IsLabel ? "Label" : "Index", p.SID,
                                      p.Algorithm));
          }
        }
        break;
      }
      default: break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Capture {
  // Also the key under which the README counts for this capture are looked up.
  const char* file;
  // Keys of the link (empty: no authentication).
  std::string hello_key, area_key;
};

// Hellos are signed with the first key, LSPs, CSNPs and PSNPs with the second. An empty key leaves
// authentication off for the link.
const Capture kCaptures[] = {
    {"isis-r1-r2.pcap", "lab-isis-md5-key", "lab-isis-area-key"},
    {"isis-r2-r3.pcap", "", ""},
    {"isis-r3-r4.pcap", "", ""},
};

class FrrCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so missing captures are reported
    // once, with the directory.
    ASSERT_TRUE(fs::exists(FrrDir() + "/isis-r1-r2.pcap")) << "missing frr captures under " << FrrDir();
  }
};

bool IsIIH(uint8_t t) { return t == kPDUTypeL1LANIIH || t == kPDUTypeL2LANIIH || t == kPDUTypeP2PIIH; }

// The PDU counts per type of the README's IS-IS table, as the lab wrote them.
std::map<std::string, std::map<int, int>> ReadmeCounts() {
  // Outer key: capture file. Inner key: PDU type, with 0 for the total.
  std::map<std::string, std::map<int, int>> out;
  // In the column order of the README table; cells are matched to types by position, so a
  // reordered table needs the same change here.
  const int types[] = {15, 16, 17, 18, 20, 24, 25, 26, 27};
  std::istringstream in(ReadText(FrrDir() + "/README.md"));
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("| isis-", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream ss(l);
    std::string c;
    while (std::getline(ss, c, '|')) {
      // Trims both ends. A cell of blanks becomes empty and is dropped, as is the empty piece
      // before the first bar.
      c.erase(0, c.find_first_not_of(' '));
      c.erase(c.find_last_not_of(' ') + 1);
      if (!c.empty()) cells.push_back(c);
    }
    // File name, total and nine types make 11 cells; other rows are passed over.
    if (cells.size() != 11) continue;
    out[cells[0]][0] = std::stoi(cells[1]);
    for (int i = 0; i < 9; ++i) out[cells[0]][types[i]] = std::stoi(cells[2 + i]);
  }
  return out;
}

TEST_F(FrrCaptures, EveryPDUDecodesAndReencodes) {
  auto readme = ReadmeCounts();
  // One row for each capture in kCaptures.
  ASSERT_EQ(readme.size(), 3u) << "README table of IS-IS PDUs not found";
  for (const auto& cap : kCaptures) {
    SCOPED_TRACE(cap.file);
    auto pdus = PDUsOf(FrrDir() + "/" + cap.file);
    std::map<int, int> counts;
    // An empty mode gives an authenticator that accepts everything, so the loop can call Verify on
    // links without keys too.
    Authenticator hello_auth(cap.hello_key.empty() ? "" : kAuthModeMD5,
                             std::vector<uint8_t>(cap.hello_key.begin(), cap.hello_key.end()), 0);
    Authenticator area_auth(cap.area_key.empty() ? "" : kAuthModeMD5,
                            std::vector<uint8_t>(cap.area_key.begin(), cap.area_key.end()), 0);
    std::vector<uint8_t> buf(kPDUBufferSize);
    for (const auto& pdu : pdus) {
      auto type = PDUType(pdu);
      ASSERT_TRUE(type.has_value());
      // Key 0 holds the total, as in ReadmeCounts; the real types start at 15.
      counts[0]++;
      counts[*type]++;
      // The keys of the lab: every PDU of the authenticated link carries its digest.
      const Authenticator& auth = IsIIH(*type) ? hello_auth : area_auth;
      auto st = auth.Verify(pdu);
      EXPECT_TRUE(st.has_value()) << "type " << int(*type) << ": " << st.error().message();
      if (auth.Enabled()) {
        // A one-byte key must be refused, which shows that the success above rests on the digest
        // and not merely on the presence of a TLV 10.
        Authenticator wrong(kAuthModeMD5, std::vector<uint8_t>{'x'}, 0);
        EXPECT_FALSE(wrong.Verify(pdu).has_value());
      }
      // Cuts the capture to the PDU length in the header, so bytes behind the PDU do not count in
      // the comparisons. The offset of that length differs between hellos and the other types.
      std::span<const uint8_t> exact(pdu.data(), std::min<size_t>(pdu.size(), Load16(pdu.data() + PDULengthOffset(*type))));
      switch (*type) {
        case kPDUTypeP2PIIH: {
          auto iih = ParseP2PIIH(pdu);
          ASSERT_TRUE(iih.has_value()) << iih.error().message();
          // Hellos are re-encoded on the authenticated link as well, so the received TLV 10 has to
          // come back unchanged.
          auto n = MarshalP2PIIH(buf, *iih);
          ASSERT_TRUE(n.has_value());
          EXPECT_TRUE(std::equal(exact.begin(), exact.end(), buf.begin(), buf.begin() + *n) && *n == exact.size());
          break;
        }
        case kPDUTypeL1LSP:
        case kPDUTypeL2LSP: {
          auto lsp = ParseLSP(pdu);
          ASSERT_TRUE(lsp.has_value()) << lsp.error().message();
          // A purge has remaining lifetime 0 and is excused from the checksum test.
          EXPECT_TRUE(lsp->RemainingLifetime == 0 || VerifyFletcherChecksum(pdu));
          auto n = MarshalLSP(buf, *lsp);
          ASSERT_TRUE(n.has_value());
          // Compares with the bytes that the parsed LSP holds in Raw, again including any TLV 10.
          EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), lsp->Raw) << lsp->LSPID.String();
          break;
        }
        case kPDUTypeL1CSNP:
        case kPDUTypeL2CSNP: {
          auto csnp = ParseCSNP(pdu);
          ASSERT_TRUE(csnp.has_value()) << csnp.error().message();
          EXPECT_LE(csnp->StartLSPID, csnp->EndLSPID);
          // Byte equality is asked for only without an area key. On the authenticated link the
          // CSNP is checked by its digest and by parsing; PSNPs below are treated the same way.
          if (!area_auth.Enabled()) {
            auto n = MarshalCSNP(buf, *csnp);
            ASSERT_TRUE(n.has_value());
            EXPECT_TRUE(std::equal(exact.begin(), exact.end(), buf.begin(), buf.begin() + *n) && *n == exact.size());
          }
          break;
        }
        case kPDUTypeL1PSNP:
        case kPDUTypeL2PSNP: {
          auto psnp = ParsePSNP(pdu);
          ASSERT_TRUE(psnp.has_value()) << psnp.error().message();
          EXPECT_FALSE(psnp->Entries.empty());
          if (!area_auth.Enabled()) {
            auto n = MarshalPSNP(buf, *psnp);
            ASSERT_TRUE(n.has_value());
            EXPECT_TRUE(std::equal(exact.begin(), exact.end(), buf.begin(), buf.begin() + *n) && *n == exact.size());
          }
          break;
        }
        default: break;  // LAN IIHs: this collector speaks point-to-point only
      }
    }
    // Map equality compares keys too. counts has no entry for a type that did not occur, while the
    // README lists it as 0, so the zero entries are removed first.
    EXPECT_EQ(counts, [&] {
      auto want = readme[cap.file];
      std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
      return want;
    }());
  }
}

TEST_F(FrrCaptures, LastCopiesMatchWhatFrrReports) {
  auto hosts = Hostnames();
  // The lab's four routers. Without all their names some LSP IDs would stay in hostname form and
  // miss their match.
  ASSERT_EQ(hosts.size(), 4u);
  auto dumps = Dumps(hosts);
  ASSERT_FALSE(dumps.empty());
  // Collected over all captures, since one link need not carry the LSPs of both levels or of other
  // areas.
  std::set<std::pair<int, std::string>> seen;
  for (const auto& cap : kCaptures) {
    SCOPED_TRACE(cap.file);
    // Starts afresh for each capture, so the final copy on every link is compared, not just the
    // one seen last overall.
    std::map<std::pair<int, std::string>, LSP> last;
    for (const auto& pdu : PDUsOf(FrrDir() + "/" + cap.file)) {
      auto type = PDUType(pdu);
      if (*type != kPDUTypeL1LSP && *type != kPDUTypeL2LSP) continue;
      auto lsp = ParseLSP(pdu);
      ASSERT_TRUE(lsp.has_value());
      // Later copies overwrite earlier ones, which leaves the newest in capture order. The key has
      // the same form as in Dumps.
      last[{lsp->Level, lsp->LSPID.String()}] = *lsp;
    }
    ASSERT_FALSE(last.empty());
    for (const auto& [key, lsp] : last) {
      SCOPED_TRACE(key.second);
      seen.insert(key);
      auto it = dumps.find(key);
      ASSERT_NE(it, dumps.end()) << "LSP not in frr's dumps";
      const DumpedLSP& d = it->second;
      EXPECT_EQ(lsp.SeqNumber, d.seq);
      EXPECT_EQ(lsp.Checksum, d.checksum);
      EXPECT_EQ(lsp.PDULength, d.pdu_len);
      // The decoder keeps several attached bits, but frr prints a single 0 or 1, so any set bit
      // counts as 1.
      EXPECT_EQ(fmt::format("{}/{}/{}", lsp.ATTBits != 0 ? 1 : 0, lsp.PBit ? 1 : 0, lsp.OLBit ? 1 : 0), d.att_p_ol);
      // Both sides are sorted, so an extra, absent or differing line on either side fails.
      EXPECT_EQ(DecodedLines(lsp), d.lines);
    }
  }
  // Every LSP frr holds was seen on some link.
  for (const auto& [key, d] : dumps) EXPECT_TRUE(seen.count(key)) << key.second;
}

TEST_F(FrrCaptures, CSNPsDescribeTheDatabase) {
  auto dumps = Dumps(Hostnames());
  for (const auto& cap : kCaptures) {
    SCOPED_TRACE(cap.file);
    // The last CSNP of either level; its Level then selects the dumps to compare with.
    std::optional<CSNP> last;
    for (const auto& pdu : PDUsOf(FrrDir() + "/" + cap.file)) {
      auto type = PDUType(pdu);
      if (*type == kPDUTypeL1CSNP || *type == kPDUTypeL2CSNP) last = *ParseCSNP(pdu);
    }
    ASSERT_TRUE(last.has_value());
    // A range from all zeros to all ones means that this one CSNP describes the sender's whole
    // database and not a slice of it.
    EXPECT_EQ(last->StartLSPID.ToUint64(), 0u);
    EXPECT_EQ(last->EndLSPID.ToUint64(), UINT64_MAX);
    size_t in_level = 0;
    // Adds 1 for each dumped LSP of the CSNP's level that the CSNP lists. The sum equals the entry
    // count only if the entries all have a counterpart in the dumps.
    for (const auto& [key, d] : dumps) in_level += key.first == last->Level && (
        // Only the LSPs of the link's area: those the CSNP's sender holds.
        std::any_of(last->Entries.begin(), last->Entries.end(), [&](const SNPEntry& e) { return e.LSPID.String() == key.second; }));
    EXPECT_EQ(in_level, last->Entries.size());
    for (size_t i = 0; i < last->Entries.size(); ++i) {
      const SNPEntry& e = last->Entries[i];
      // Strictly ascending order also rules out duplicates. The first entry has no predecessor to
      // compare with.
      if (i > 0) {
        EXPECT_LT(last->Entries[i - 1].LSPID, e.LSPID);  // sorted, as ISO 10589 requires
      }
      auto it = dumps.find({last->Level, e.LSPID.String()});
      ASSERT_NE(it, dumps.end()) << e.LSPID.String();
      EXPECT_EQ(e.SeqNumber, it->second.seq);
      EXPECT_EQ(e.Checksum, it->second.checksum);
    }
  }
}

TEST_F(FrrCaptures, ThreeWayHandshakeWithRealHellos) {
  // Play r1 against r2's hellos: the neighbour must come up, as it did for frr.
  auto pdus = PDUsOf(FrrDir() + "/isis-r1-r2.pcap");
  auto r1 = *ParseSystemID("0000.0000.0001");
  auto r2 = *ParseSystemID("0000.0000.0002");
  // r2 names r1's circuit ID in its three-way TLV, so the Neighbor below has to use the ID that r1
  // really sent. It is learned from r1's own hellos, which is why the capture is read through
  // before the Neighbor is built.
  uint32_t r1_circuit = 0;
  std::vector<P2PIIH> from_r2;
  for (const auto& pdu : pdus) {
    if (PDUType(pdu) != kPDUTypeP2PIIH) continue;
    auto iih = *ParseP2PIIH(pdu);
    auto tw = FindTLV(iih.TLVs, kTLVP2PAdjState);
    ASSERT_NE(tw, nullptr);
    auto s = DecodeP2PAdjStateTLV(tw->Value);
    ASSERT_TRUE(s.has_value());
    if (iih.SourceID == r1) r1_circuit = s->ExtLocalCircuitID.value_or(0);
    // Kept in capture order, because the replay has to pass through the handshake states in the
    // order r2 did.
    if (iih.SourceID == r2) from_r2.push_back(iih);
  }
  ASSERT_FALSE(from_r2.empty());
  testing::CapturedLogger log;
  // This clock is not advanced during the replay, so the gaps between the real hellos cannot run
  // out the hold timer.
  auto clock = std::make_shared<FakeClock>(testing::kTestEpoch);
  std::vector<AdjState> states;
  // The callback receives the old and the new state; the new one is recorded.
  Neighbor nbr(r1, r1_circuit, [&](AdjState, AdjState n) { states.push_back(n); }, log.logger,
               NeighborOptions{clock});
  for (const auto& iih : from_r2) nbr.ProcessIIH(iih);
  EXPECT_EQ(nbr.State(), AdjState::kUp);
  EXPECT_EQ(nbr.PeerSystemID(), r2);
  ASSERT_FALSE(states.empty());
  // The callback must have reported the final state too, not just State().
  EXPECT_EQ(states.back(), AdjState::kUp);
  // The last hello restarts the hold timer, so the deadline is its own holding time from now: with
  // 30 seconds, the test epoch plus 30.
  EXPECT_EQ(clock->NextDeadline(), clock->Now() + std::chrono::seconds(from_r2.back().HoldingTime));
}

}  // namespace
}  // namespace lantix::isis
