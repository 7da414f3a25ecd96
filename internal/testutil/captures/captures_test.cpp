/*
 * Checks the capture reader and the two payload decoders against recorded files, hand-built frames
 * and hand-built pcap files. The recorded captures are decoded frame by frame, and the counts per
 * packet type are compared with the tables in the fixture README, so captures and README have to
 * change together. The hand-built frames come from small helpers that nest headers around a fixed
 * body, which makes padding, tags, truncation and bad lengths easy to produce. The reader tests
 * write their files into a temporary directory of their own and read them back.
 */
#include "internal/testutil/captures/captures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace lantix::testutil::captures {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Reads a big-endian number such as an OSPF router ID; the caller makes sure that at + 3 is inside
// the span.
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// --- the frr captures against what the README says of them --------------------------

// The rows of the README's packet tables: file name -> the numbers after it.
std::map<std::string, std::vector<int>> ReadmeCounts() {
  // A README that can't be opened gives an empty map, which the test reports itself.
  std::map<std::string, std::vector<int>> rows;
  std::ifstream in(FrrFixture("README.md"));
  std::string line;
  while (std::getline(in, line)) {
    // Keeps table rows that name a capture; headings, separator rows and prose fall through.
    if (line.rfind("| ", 0) != 0 || line.find(".pcap |") == std::string::npos) continue;
    std::stringstream cells(line.substr(1));
    std::string cell, name;
    std::vector<int> numbers;
    while (std::getline(cells, cell, '|')) {
      // Trims the blanks around a cell. For a cell of blanks only, the first erase empties it, and
      // the second starts at npos + 1 = 0, which is valid on an empty string.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      if (cell.empty()) continue;
      // The first non-empty cell is the file name. The cells after it have to begin with a number,
      // because std::stoi throws otherwise.
      if (name.empty()) {
        name = cell;
      } else {
        numbers.push_back(std::stoi(cell));
      }
    }
    // A second row for the same file replaces the first.
    rows[name] = numbers;
  }
  return rows;
}

// Selects the decoder, the header checks and the README columns for a capture.
enum class Proto { kOSPFv2, kOSPFv3, kISIS };

struct CaptureCase {
  // Fixture file name, and also the key of its row in the README.
  const char* file;
  Proto proto;
  std::vector<int> must_have;  // packet / PDU types the capture has to hold
  // Applies to the capture as a whole: either every packet is signed or none is.
  bool authenticated;
  const char* subnet;  // IPv4 sources of OSPFv2 ("198.18.12.")
  // Router IDs allowed as senders; empty for IS-IS, where they are not looked at.
  std::set<uint32_t> router_ids;
};

constexpr uint32_t R1 = 0xC6120001, R2 = 0xC6120002, R3 = 0xC6120003, R4 = 0xC6120004;
// Has to stand above kCaptures, which copies it: globals in one source file are initialized from
// top to bottom. The order is also that of the README columns.
const std::vector<int> kAllOSPF = {1, 2, 3, 4, 5};
// Level-1 / level-2 LAN IIH, P2P IIH, L1 / L2 LSP, L1 / L2 CSNP, L1 / L2 PSNP.
const std::vector<int> kISISTypes = {15, 16, 17, 18, 20, 24, 25, 26, 27};

const CaptureCase kCaptures[] = {
    {"ospfv2-r1-r2.pcap", Proto::kOSPFv2, kAllOSPF, true, "198.18.12.", {R1, R2}},
    {"ospfv2-r2-r3.pcap", Proto::kOSPFv2, kAllOSPF, false, "198.18.23.", {R2, R3}},
    {"ospfv2-r3-r4.pcap", Proto::kOSPFv2, kAllOSPF, false, "198.18.34.", {R3, R4}},
    {"ospfv3-r1-r2.pcap", Proto::kOSPFv3, kAllOSPF, false, "", {R1, R2}},
    {"ospfv3-r2-r3.pcap", Proto::kOSPFv3, kAllOSPF, false, "", {R2, R3}},
    {"ospfv3-r3-r4.pcap", Proto::kOSPFv3, kAllOSPF, false, "", {R3, R4}},
    {"isis-r1-r2.pcap", Proto::kISIS, {17, 18, 24, 26}, true, "", {}},
    {"isis-r2-r3.pcap", Proto::kISIS, {17, 20, 25, 27}, false, "", {}},
    {"isis-r3-r4.pcap", Proto::kISIS, {15, 16, 18, 24}, false, "", {}},
};

// Offset of the PDU length field for each IS-IS PDU type.
size_t ISISLengthOffset(int type) { return type >= 15 && type <= 17 ? 17 : 8; }

// Walks the TLVs of an IS-IS PDU; returns the HMAC-MD5 authentication TLVs found, or
// -1 when a TLV runs past the end of the PDU.
int ISISAuthTLVs(std::span<const uint8_t> pdu) {
  // Byte 1 of the PDU holds the length of its fixed header, so the TLVs start there.
  size_t at = pdu[1];
  int found = 0;
  while (at < pdu.size()) {
    // The order matters: two bytes must be left before the length byte is read, and that length is
    // then compared with what follows it. A TLV with length 17 needs 19 bytes.
    if (pdu.size() - at < 2 || pdu.size() - at - 2 < pdu[at + 1]) return -1;
    // Length 17 is one byte for the authentication type (54) and 16 for the digest.
    if (pdu[at] == 10 && pdu[at + 1] == 17 && pdu[at + 2] == 54) ++found;
    at += 2 + pdu[at + 1];
  }
  return found;
}

// Decodes every frame of every listed capture, so a single frame that is not of the expected
// protocol fails the test. ASSERT macros leave the whole test function, which means the captures
// after a failing one are not visited.
TEST(FrrCaptures, HoldWhatTheReadmePromises) {
  const auto readme = ReadmeCounts();
  ASSERT_FALSE(readme.empty()) << "no packet tables in " << FrrFixture("README.md");
  for (const auto& c : kCaptures) {
    SCOPED_TRACE(c.file);
    auto frames = ReadPcap(FrrFixture(c.file));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    // Checked first because at() below throws for an unknown key.
    ASSERT_TRUE(readme.contains(c.file)) << "README has no row for it";
    const std::vector<int>& row = readme.at(c.file);
    // The first number of a row is the total of frames; the counts per type follow it.
    EXPECT_EQ(static_cast<int>(frames->size()), row.at(0));

    std::map<int, int> per_type;
    int signed_packets = 0;
    Time previous{};
    for (const Frame& f : *frames) {
      EXPECT_EQ(f.link_type, kLinkEthernet);
      // Frames have to be in time order; equal timestamps are allowed.
      EXPECT_GE(f.timestamp, previous);
      previous = f.timestamp;
      if (c.proto == Proto::kISIS) {
        auto p = ISISPayload(f);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        // Covers the fixed offsets read below, the highest being the two length bytes at 17 and 18
        // of a hello.
        ASSERT_GE(p->pdu.size(), 20u);
        EXPECT_EQ(p->pdu[0], 0x83);
        // The PDU type is in the low 5 bits; the mask drops the upper three.
        const int type = p->pdu[4] & 0x1F;
        ++per_type[type];
        // The 802.3 length bounds the PDU exactly: Ethernet padding is cut off.
        EXPECT_EQ(Be16(p->pdu, ISISLengthOffset(type)), p->pdu.size()) << "type " << type;
        const int auth = ISISAuthTLVs(p->pdu);
        ASSERT_GE(auth, 0) << "a TLV runs past the PDU, type " << type;
        // Adds one for exactly one authentication TLV. A PDU with none or two adds nothing, and
        // the total then misses the frame count expected of a signed capture.
        signed_packets += auth == 1;
        if (type == 15 || type == 16) {  // LAN hellos go to AllL1ISs / AllL2ISs
          EXPECT_EQ(p->destination_mac[5], type == 15 ? 0x14 : 0x15);
        }
        continue;
      }
      auto p = OSPFPayload(f);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      const int version = c.proto == Proto::kOSPFv2 ? 2 : 3;
      // The full OSPF header, 24 bytes in version 2 and 16 in version 3, which covers the offsets
      // read below, up to byte 19 for version 2.
      ASSERT_GE(p->payload.size(), version == 2 ? 24u : 16u);
      EXPECT_EQ(p->payload[0], version);
      ++per_type[p->payload[1]];
      // Bytes 4 to 7 hold the router ID of the sender in both OSPF versions.
      EXPECT_TRUE(c.router_ids.contains(Be32(p->payload, 4))) << std::hex << Be32(p->payload, 4);
      const bool multicast = p->destination.version == 4 ? (p->destination.bytes[0] & 0xF0) == 0xE0
                                                         : p->destination.bytes[0] == 0xFF;
      if (multicast) {
        EXPECT_EQ(p->ttl, 1);
      }
      const size_t length = Be16(p->payload, 2);
      if (version == 2) {
        EXPECT_EQ(p->source.version, 4);
        // rfind with position 0 is a prefix test. The final dot in the subnet matters:
        // "198.18.12." does not match 198.18.120.1.
        EXPECT_EQ(p->source.String().rfind(c.subnet, 0), 0u) << p->source.String();
        const uint16_t autype = Be16(p->payload, 14);
        if (autype == 2) {
          // Keyed MD5: key ID, a 16-byte digest appended after the OSPF length.
          ++signed_packets;
          EXPECT_EQ(p->payload[18], 1);
          EXPECT_EQ(p->payload[19], 16);
          // The OSPF length leaves the digest out while the IP length includes it: a 48-byte
          // packet arrives as a 64-byte payload.
          EXPECT_EQ(p->payload.size(), length + 16);
        } else {
          EXPECT_EQ(autype, 0);
          EXPECT_EQ(p->payload.size(), length);
        }
      } else {
        EXPECT_EQ(p->source.version, 6);
        // OSPFv3 routers send from link-local addresses here, hence the fixed prefix.
        EXPECT_EQ(p->source.String().rfind("fe80:", 0), 0u) << p->source.String();
        EXPECT_EQ(p->payload.size(), length);
      }
    }

    // Indexing the map adds a zero for a type that never came up, so a missing type fails the
    // comparison and doesn't throw.
    for (int t : c.must_have) EXPECT_GT(per_type[t], 0) << "no packet of type " << t;
    EXPECT_EQ(signed_packets, c.authenticated ? static_cast<int>(frames->size()) : 0);
    // The per-type columns, in the README's order.
    const std::vector<int>& types = c.proto == Proto::kISIS ? kISISTypes : kAllOSPF;
    // One total plus one number per type: 6 numbers at least for OSPF, 10 for IS-IS.
    ASSERT_GE(row.size(), types.size() + 1);
    for (size_t i = 0; i < types.size(); ++i) {
      EXPECT_EQ(per_type[types[i]], row[i + 1]) << "type " << types[i];
    }
    if (c.proto == Proto::kOSPFv2) {
      // OSPFv2 rows have one more column, the number of signed packets, which for 5 types is
      // row.at(6).
      EXPECT_EQ(signed_packets, row.at(types.size() + 1));
    }
  }
}

// --- hand-built frames ----------------------------------------------------------

Bytes EthernetHeader(uint16_t type_or_length) {
  // Destination 01:00:5E:00:00:05, then source 02:00:00:00:00:01. The IS-IS cases check the first
  // and last byte of the source.
  Bytes b = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  // High byte first. The same field serves as an EtherType (0x0800) or as an 802.3 length (11).
  b.push_back(type_or_length >> 8);
  b.push_back(type_or_length & 0xFF);
  return b;
}

// Joins the parts in order, so a frame is written from its outermost header to its padding.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kOSPFBody = {2, 1, 0, 8, 0xC6, 0x12, 0, 1};  // a fake 8-byte OSPF packet

// Builds a 20-byte header around body. frag fills the flags and offset field as it stands, and
// total_adjust makes the length field disagree with the real size.
Bytes IPv4(uint8_t protocol, const Bytes& body, uint16_t frag = 0, int total_adjust = 0) {
  // For the 8-byte body this is 28. An adjustment of 4 claims 32 bytes where 28 exist, and -12
  // gives 16, less than the header itself.
  const uint16_t total = static_cast<uint16_t>(20 + body.size() + total_adjust);
  // The checksum stays 0, as the decoder doesn't look at it.
  Bytes h = {0x45, 0xC0, uint8_t(total >> 8), uint8_t(total), 0, 0, uint8_t(frag >> 8), uint8_t(frag),
             1, protocol, 0, 0, 198, 18, 12, 1, 224, 0, 0, 5};
  return Concat({h, body});
}

// The length field counts everything in rest, extension headers included. next names the first
// header in rest, so callers with extension headers pass that header's number and not 89.
Bytes IPv6(uint8_t next, const Bytes& rest) {
  Bytes h = {0x60, 0, 0, 0, uint8_t(rest.size() >> 8), uint8_t(rest.size()), next, 1};
  Bytes src = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes dst = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  return Concat({h, src, dst, rest});
}

Frame MakeFrame(int link_type, Bytes data) {
  Frame f;
  f.link_type = link_type;
  // Taken before data is moved from, after which its size could no longer be relied on.
  f.original_length = static_cast<uint32_t>(data.size());
  f.data = std::move(data);
  return f;
}

// Each case is a full frame with the expected outcome. The failing ones keep two kinds apart:
// kNotFound for a sound frame with other content, kInvalid for broken or fragmented headers.
TEST(OSPFPayload, HandBuiltFrames) {
  const Bytes pad(20, 0);  // Ethernet minimum-size padding
  // 8 bytes long: the length byte 0 stands for (0 + 1) * 8. The decoder has to jump over it to
  // reach the body.
  const Bytes hop_by_hop = {89, 0, 5, 2, 0, 0, 1, 0};  // router alert, next header 89
  struct Case {
    const char* name;
    Frame frame;
    Code code;  // kOk: decodes to kOSPFBody
    // IP version of the decoded addresses; 0 and unused where an error is expected.
    int version;
  } cases[] = {
      {"IPv4 with Ethernet padding", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody), pad})), Code::kOk, 4},
      {"IPv4 behind two VLAN tags",
       MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x88A8), {0, 10, 0x81, 0x00, 0, 20, 0x08, 0x00}, IPv4(89, kOSPFBody)})),
       Code::kOk, 4},
      {"IPv6 after a hop-by-hop header", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x86DD), IPv6(0, Concat({hop_by_hop, kOSPFBody}))})), Code::kOk, 6},
      {"raw IPv6", MakeFrame(kLinkRaw, IPv6(89, kOSPFBody)), Code::kOk, 6},
      {"Linux cooked IPv4",
       MakeFrame(kLinkLinuxSLL, Concat({{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00}, IPv4(89, kOSPFBody)})), Code::kOk, 4},
      {"ARP", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0806), Bytes(28, 0)})), Code::kNotFound, 0},
      {"UDP", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(17, kOSPFBody)})), Code::kNotFound, 0},
      {"ICMPv6", MakeFrame(kLinkRaw, IPv6(58, kOSPFBody)), Code::kNotFound, 0},
      {"IS-IS frame", MakeFrame(kLinkEthernet, Concat({EthernetHeader(4), {0xFE, 0xFE, 0x03, 0x83}})), Code::kNotFound, 0},
      {"short Ethernet header", MakeFrame(kLinkEthernet, Bytes(10, 0)), Code::kInvalid, 0},
      {"truncated VLAN tag", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x8100), {0, 10}})), Code::kInvalid, 0},
      {"short IPv4 header", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), Bytes(12, 0x45)})), Code::kInvalid, 0},
      {"IPv4 total length past the data", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody, 0, 4)})), Code::kInvalid, 0},
      {"IPv4 total length below the header", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody, 0, -12)})), Code::kInvalid, 0},
      {"IPv4 first fragment", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody, 0x2000)})), Code::kInvalid, 0},
      {"IPv4 later fragment", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody, 0x0010)})), Code::kInvalid, 0},
      {"IPv6 payload length past the data",
       [] {
         // Raises the low byte of the payload length from 8 to 9 while only 8 bytes follow the
         // header.
         Bytes b = IPv6(89, kOSPFBody);
         b[5] += 1;
         return MakeFrame(kLinkRaw, b);
       }(),
       Code::kInvalid, 0},
      {"IPv6 extension header past the data", MakeFrame(kLinkRaw, IPv6(0, {89, 3, 0, 0, 0, 0, 0, 0})), Code::kInvalid, 0},
      {"IPv6 fragment", MakeFrame(kLinkRaw, IPv6(44, Concat({{89, 0, 0, 1, 0, 0, 0, 1}, kOSPFBody}))), Code::kInvalid, 0},
      {"raw frame of IP version 5", MakeFrame(kLinkRaw, {0x50, 0, 0, 0}), Code::kInvalid, 0},
      {"unsupported link type", MakeFrame(147, IPv4(89, kOSPFBody)), Code::kInvalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = OSPFPayload(c.frame);
    if (c.code != Code::kOk) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().code(), c.code) << p.error().message();
      EXPECT_FALSE(p.error().message().empty());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Comparing the whole payload shows that padding, tags and extension headers are all gone.
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), kOSPFBody);
    EXPECT_EQ(p->source.version, c.version);
    // Both header builders write 1 at their own offset, byte 8 for IPv4 and byte 7 for IPv6.
    EXPECT_EQ(p->ttl, 1);
    if (c.version == 4) {
      EXPECT_EQ(p->source.String(), "198.18.12.1");
      EXPECT_EQ(p->source.V4(), 0xC6120C01u);
      EXPECT_EQ(p->destination.String(), "224.0.0.5");
    } else {
      EXPECT_EQ(p->source.String(), "fe80::1");
      EXPECT_EQ(p->source.V4(), 0u);
      EXPECT_EQ(p->destination.String(), "ff02::5");
    }
  }
}

TEST(ISISPayload, HandBuiltFrames) {
  // 8 bytes, so with the 3-byte LLC header the right 802.3 length is 11. Other lengths in the
  // cases are cut short or too long on purpose.
  const Bytes pdu = {0x83, 20, 1, 0, 17, 1, 0, 0};
  // Protocol 0x0004 in bytes 0 and 1, address length 6 in byte 11, sender 02:00:00:00:00:09 from
  // byte 12, then 2 bytes of fill up to 20.
  const Bytes sll2 = {0x00, 0x04, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 9, 0, 0};
  struct Case {
    const char* name;
    Frame frame;
    Code code;
  } cases[] = {
      {"802.3 with padding", MakeFrame(kLinkEthernet, Concat({EthernetHeader(11), {0xFE, 0xFE, 0x03}, pdu, Bytes(35, 0)})), Code::kOk},
      {"Linux cooked v2", MakeFrame(kLinkLinuxSLL2, Concat({sll2, {0xFE, 0xFE, 0x03}, pdu})), Code::kOk},
      {"IPv4 frame", MakeFrame(kLinkEthernet, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody)})), Code::kNotFound},
      {"SNAP frame", MakeFrame(kLinkEthernet, Concat({EthernetHeader(11), {0xAA, 0xAA, 0x03}, pdu})), Code::kNotFound},
      {"ES-IS PDU", MakeFrame(kLinkEthernet, Concat({EthernetHeader(5), {0xFE, 0xFE, 0x03, 0x82, 0}})), Code::kNotFound},
      {"802.3 length past the data", MakeFrame(kLinkEthernet, Concat({EthernetHeader(40), {0xFE, 0xFE, 0x03}, pdu})), Code::kInvalid},
      {"LLC header cut short", MakeFrame(kLinkEthernet, Concat({EthernetHeader(2), {0xFE, 0xFE}})), Code::kInvalid},
      {"nothing after LLC", MakeFrame(kLinkEthernet, Concat({EthernetHeader(3), {0xFE, 0xFE, 0x03}})), Code::kInvalid},
      {"type/length 1536 > x > 1500", MakeFrame(kLinkEthernet, Concat({EthernetHeader(1530), Bytes(20, 0)})), Code::kInvalid},
      {"short cooked header", MakeFrame(kLinkLinuxSLL, Bytes(15, 0)), Code::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ISISPayload(c.frame);
    if (c.code != Code::kOk) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().code(), c.code) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // In the padded case this proves that the 35 zero bytes after the 802.3 length are left out.
    EXPECT_EQ(Bytes(p->pdu.begin(), p->pdu.end()), pdu);
    EXPECT_EQ(p->source_mac[0], 0x02);
    // Ethernet and cooked frames are built with different last bytes, so an address read at the
    // wrong offset shows.
    EXPECT_EQ(p->source_mac[5], c.frame.link_type == kLinkEthernet ? 0x01 : 0x09);
  }
}

// --- the file reader ------------------------------------------------------------

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("lantix-captures-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const Bytes& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the file for reading.
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::filesystem::path dir_;
};

void PutLE32(Bytes& b, uint32_t v) {
  // Lowest byte first: 65535 becomes FF FF 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A little-endian pcap file; `nano` selects the nanosecond magic number.
Bytes PcapFile(uint32_t link_type, bool nano, const std::vector<std::pair<uint32_t, Bytes>>& records) {
  Bytes b;
  PutLE32(b, nano ? 0xA1B23C4D : 0xA1B2C3D4);
  // Format version 2.4 as two 16-bit little-endian numbers. With the fields around it the file
  // header comes to 24 bytes.
  b.insert(b.end(), {2, 0, 4, 0});
  PutLE32(b, 0);
  PutLE32(b, 0);
  PutLE32(b, 65535);
  PutLE32(b, link_type);
  // Each record is a 16-byte header and its data. The fraction is in microseconds or nanoseconds,
  // depending on the magic number.
  for (const auto& [fraction, data] : records) {
    PutLE32(b, 1797631200);
    PutLE32(b, fraction);
    PutLE32(b, static_cast<uint32_t>(data.size()));
    PutLE32(b, static_cast<uint32_t>(data.size() + 4));  // as if snapped
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

using ReadPcapTest = TempDir;

TEST_F(ReadPcapTest, TimestampsLinkTypesAndLengths) {
  // The same bytes serve for all link types, since ReadPcap stores frames without decoding them.
  const Bytes frame = Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody)});
  struct Case {
    uint32_t file_link_type;
    bool nano;
    uint32_t fraction;
    int want_link_type;
    // Fraction expected after scaling: 250000 microseconds become 250000000, while a nanosecond
    // file keeps 123456789 as it is.
    long long want_nanos;
  } cases[] = {
      {1, false, 250000, kLinkEthernet, 250000000},
      {1, true, 123456789, kLinkEthernet, 123456789},
      {101, false, 1, kLinkRaw, 1000},
      {113, false, 0, kLinkLinuxSLL, 0},
      {276, true, 5, kLinkLinuxSLL2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_link_type);
    // Two equal records, to show that reading goes on past the first. Each case overwrites the
    // file of the one before.
    Write("f.pcap", PcapFile(c.file_link_type, c.nano, {{c.fraction, frame}, {c.fraction, frame}}));
    auto frames = ReadPcap(Path("f.pcap"));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    ASSERT_EQ(frames->size(), 2u);
    const Frame& f = (*frames)[0];
    EXPECT_EQ(f.link_type, c.want_link_type);
    EXPECT_EQ(f.data, frame);
    // The record claims 4 bytes more than it holds, so the length on the wire has to differ from
    // data.size().
    EXPECT_EQ(f.original_length, frame.size() + 4);
    EXPECT_EQ((f.timestamp - Time(std::chrono::seconds(1797631200))).count(), c.want_nanos);
  }
}

// Separates a file without records, which is valid, from files that are missing, not pcap at all
// or cut off.
TEST_F(ReadPcapTest, BadFiles) {
  const Bytes good = PcapFile(1, false, {{0, Concat({EthernetHeader(0x0800), IPv4(89, kOSPFBody)})}});
  Write("empty.pcap", PcapFile(1, false, {}));
  Write("garbage.pcap", Bytes(64, 0x42));
  Write("zero.pcap", {});
  // Loses the last 3 bytes of the packet data, so the record promises more than the file holds.
  Write("cut-record.pcap", Bytes(good.begin(), good.end() - 3));
  // Keeps the 24-byte file header and half of the 16-byte record header.
  Write("cut-record-header.pcap", Bytes(good.begin(), good.begin() + 24 + 8));

  auto empty = ReadPcap(Path("empty.pcap"));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  // A header without records succeeds with no frames, so callers that need some have to check for
  // that.
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    Code code;
  } cases[] = {
      {"missing.pcap", Code::kNotFound},
      {"garbage.pcap", Code::kInvalid},
      {"zero.pcap", Code::kInvalid},
      {"cut-record.pcap", Code::kInvalid},
      {"cut-record-header.pcap", Code::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = ReadPcap(Path(c.name));
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error().code(), c.code);
    // The message has to name the file, so that a failing test tells which capture is to blame.
    EXPECT_NE(frames.error().message().find(c.name), std::string::npos) << frames.error().message();
  }
}

}  // namespace
}  // namespace lantix::testutil::captures
