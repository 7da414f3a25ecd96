// The BGP-LS object builder on UPDATE bytes read by the real UPDATE reader.
#include "internal/bmpserver/bgpls.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/base64.h"
#include "internal/bmpserver/bgpls_testwire.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bmpserver {
namespace {

using namespace lswire;
using nlohmann::json;

// Parses one UPDATE body with the real reader. A failure is reported with EXPECT because gtest's
// ASSERT macros return void and cannot be used in a function with a result. The test is marked
// failed, but the caller still continues with whatever bgp::GetUpdate() gives.
bgp::UpdatePtr Read(const Bytes& body, const bgp::AddPathSet* ap = nullptr) {
  auto u = bgp::ParseUpdate(body, true, ap);
  EXPECT_TRUE(u) << (u ? "" : u.error().message());
  return u ? std::move(*u) : bgp::GetUpdate();
}

// The object as the bus carries it, without its raw bytes and key hash.
json Fields(const bus::BGPLSObjectUpdate& o) {
  // Dumping and parsing again turns the bus's own Json into nlohmann::json, the type the expected
  // values are built from, so the comparison is on what the serialized text holds, including which
  // keys are absent.
  bus::Json j = o;
  json out = json::parse(j.dump());
  // These two are left out so that a table entry need not repeat its wire bytes;
  // IdentityRawBytesAndOrder checks both.
  out.erase("raw");
  out.erase("key_hash");
  return out;
}

// Byte fields appear as base64 text in the serialized object, so expected router IDs and areas go
// through this.
std::string B64(const Bytes& b) { return EncodeBase64(b); }

// The lengths of these IDs matter as much as their bytes: 4 bytes is a router for OSPF, 6 a router
// for IS-IS and 7 an IS-IS pseudonode. The same 6 bytes under OSPFv2 give the kind "unknown".
const Bytes kOSPFRouter = Hex("0a000001");
const Bytes kISISRouter = Hex("000000000001");
const Bytes kISISPseudonode = Hex("00000000000203");

// Compares whole objects rather than chosen fields, so a field that is missing, wrong or
// unexpectedly present fails the case. A new serialized field therefore has to be added to the
// entries that fill it.
TEST(BGPLSObjects, FieldsByObjectType) {
  struct Case {
    const char* name;
    Bytes nlri;
    // This is plain Bytes, not an optional, so {} sends an attribute that is present but empty.
    // That is why the entries with {} expect no "withheld" key.
    Bytes attr;
    json want;
  };
  // The last argument is the OSPF area. Area 0 must come out as ospf_area_id 0, while leaving the
  // argument out, as isis_local does, must give no area key at all.
  const Bytes ospf_local = NodeDesc(256, 65000, kOSPFRouter, 0);
  const Bytes isis_local = NodeDesc(256, 65000, kISISRouter);
  // Some values are transformed on the way. Bandwidth is a 32-bit float in bytes per second:
  // 4cee6b28 is 125,000,000, times 8 gives 1e9 bits per second, and the infinity 7f800000 leaves
  // the field out. The topology ID f002 keeps its low 12 bits, giving 2. A label range has its
  // size before its base: 001f40 is 8000 and 003e80 is 16000. The neighbor_id key appears just for
  // the adjacency SID that carries a 6-byte neighbor.
  const Case cases[] = {
      {"OSPFv2 node with every node field",
       NLRI(1, 3, ospf_local),
       Cat({TLV(1024, {0x20}), TLV(1026, {'r', '1'}), TLV(1028, kOSPFRouter),
            TLV(1034, Cat({{0x80, 0}, Hex("001f40"), TLV(1161, Hex("003e80"))})), TLV(1035, {0, 1}),
            TLV(1036, Cat({{0, 0}, Hex("0003e8"), TLV(1161, Hex("003a98"))})), TLV(266, {1, 10})}),
       json{{"nlri_type", 1}, {"protocol_id", 3}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kOSPFRouter)}, {"local_router_kind", "router"}, {"ospf_area_id", 0},
            {"node_name", "r1"}, {"ipv4_router_id", "10.0.0.1"}, {"node_flags", 32},
            {"sr_capability", {{"flags", 128}, {"srgb", {{{"base", 16000}, {"range", 8000}}}},
                               {"srlb", {{{"base", 15000}, {"range", 1000}}}}, {"algorithms", {0, 1}},
                               {"node_msd", 10}}}}},
      {"IS-IS node with an area and only a node MSD",
       NLRI(1, 2, isis_local, 7),
       Cat({TLV(266, {1, 8}), TLV(1027, Hex("490001"))}),
       json{{"nlri_type", 1}, {"protocol_id", 2}, {"identifier", 7}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kISISRouter)}, {"local_router_kind", "router"},
            {"isis_area", B64(Hex("490001"))}, {"sr_capability", {{"node_msd", 8}}}}},
      {"IS-IS link to a pseudonode with metrics and adjacency SIDs",
       NLRI(2, 2,
            Cat({isis_local, NodeDesc(257, 65001, kISISPseudonode), TLV(258, Cat({U32(11), U32(12)})),
                 TLV(259, Hex("c6120101")), TLV(260, Hex("c6120102")), TLV(263, Hex("f002"))}),
            32),
       Cat({TLV(1088, U32(5)), TLV(1089, Hex("4cee6b28")), TLV(1092, U32(20)), TLV(1095, Hex("00000a")),
            TLV(1099, Hex("30 00 0000 003e81")), TLV(1100, Hex("20 01 0000 000000000002 003e82"))}),
       json{{"nlri_type", 2}, {"protocol_id", 2}, {"identifier", 32}, {"mt_id", 2}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kISISRouter)}, {"local_router_kind", "router"}, {"remote_asn", 65001},
            {"remote_igp_router_id", B64(kISISPseudonode)}, {"remote_router_kind", "pseudonode"},
            {"iface_addr", "198.18.1.1"}, {"neighbor_addr", "198.18.1.2"}, {"link_local_id", 11},
            {"link_remote_id", 12}, {"igp_metric", 10}, {"te_metric", 20}, {"max_bandwidth_bps", 1e9},
            {"admin_group", 5},
            {"sr_adj_sids",
             {{{"sid", 16001}, {"flags", 48}, {"weight", 0}},
              {{"sid", 16002}, {"flags", 32}, {"weight", 1}, {"neighbor_id", B64(Hex("000000000002"))}}}}}},
      {"OSPFv3 link over IPv6 with an infinite bandwidth",
       NLRI(2, 6,
            Cat({NodeDesc(256, 65000, kOSPFRouter, 0), NodeDesc(257, 65000, Hex("0a000002000000ff"), 0),
                 TLV(261, Hex("fd000000000000000000000000000001")),
                 TLV(262, Hex("fd000000000000000000000000000002"))})),
       Cat({TLV(1089, Hex("7f800000")), TLV(1095, Hex("000001"))}),
       json{{"nlri_type", 2}, {"protocol_id", 6}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kOSPFRouter)}, {"local_router_kind", "router"}, {"ospf_area_id", 0},
            {"remote_asn", 65000}, {"remote_igp_router_id", B64(Hex("0a000002000000ff"))},
            {"remote_router_kind", "pseudonode"}, {"iface_addr", "fd00::1"}, {"neighbor_addr", "fd00::2"},
            {"igp_metric", 1}}},
      {"OSPFv2 IPv4 prefix: host bits cleared, no up/down outside IS-IS",
       NLRI(3, 3, Cat({NodeDesc(256, 65000, kOSPFRouter, 1), TLV(264, {1}), TLV(265, Hex("1e 0a010203"))})),
       Cat({TLV(1152, {0x80}), TLV(1155, U32(10)), TLV(1158, Cat({{0x40, 0}, Hex("0000"), U32(1)}))}),
       json{{"nlri_type", 3}, {"protocol_id", 3}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kOSPFRouter)}, {"local_router_kind", "router"}, {"ospf_area_id", 1},
            {"prefix", "10.1.2.0/30"}, {"ospf_route_type", 1}, {"prefix_metric", 10},
            {"sr_prefix_sids", {{{"sid", 1}, {"flags", 64}, {"algorithm", 0}}}}}},
      {"IS-IS IPv4 prefix inside its last byte",
       NLRI(3, 2, Cat({isis_local, TLV(265, Hex("14 0a0112"))})),
       Cat({TLV(1152, {0x00})}),
       json{{"nlri_type", 3}, {"protocol_id", 2}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kISISRouter)}, {"local_router_kind", "router"},
            {"prefix", "10.1.16.0/20"}, {"updown", false}}},
      {"IS-IS IPv6 prefix with the down flag",
       NLRI(4, 2, Cat({isis_local, TLV(265, Hex("3e 20010db800000007"))})),
       Cat({TLV(1152, {0x80}), TLV(1155, U32(20))}),
       json{{"nlri_type", 4}, {"protocol_id", 2}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kISISRouter)}, {"local_router_kind", "router"},
            {"prefix", "2001:db8:0:4::/62"}, {"prefix_metric", 20}, {"updown", true}}},
      {"BGP node of 4 bytes is a router",
       NLRI(1, 7, NodeDesc(256, 65000, kOSPFRouter)), {},
       json{{"nlri_type", 1}, {"protocol_id", 7}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kOSPFRouter)}, {"local_router_kind", "router"}}},
      {"OSPFv2 node of 6 bytes", NLRI(1, 3, NodeDesc(256, 65000, kISISRouter)), {},
       json{{"nlri_type", 1}, {"protocol_id", 3}, {"identifier", 0}, {"local_asn", 65000},
            {"local_igp_router_id", B64(kISISRouter)}, {"local_router_kind", "unknown"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Read(LSUpdate(c.nlri, {}, c.attr));
    auto b = BuildBGPLSUpdates(*u);
    // Both counters must stay at zero, so a descriptor the decoder rejects shows up here as well
    // as in the object count.
    EXPECT_EQ(b.Malformed, 0);
    EXPECT_EQ(b.Undecoded, 0);
    // ASSERT stops the test before Objects[0] is read from an empty vector.
    ASSERT_EQ(b.Objects.size(), 1u);
    EXPECT_EQ(Fields(b.Objects[0]), c.want) << Fields(b.Objects[0]).dump();
  }
}

// Announced objects come first in wire order, then the withdrawn ones, and each object keeps the
// exact bytes of its NLRI.
TEST(BGPLSObjects, IdentityRawBytesAndOrder) {
  const Bytes node_a = NLRI(1, 2, NodeDesc(256, 65000, kISISRouter));
  const Bytes node_b = NLRI(1, 2, NodeDesc(256, 65000, Hex("000000000009")));
  const Bytes link = NLRI(2, 2, Cat({NodeDesc(256, 65000, kISISRouter), NodeDesc(257, 65000, Hex("000000000009"))}));
  // ADD-PATH on BGP-LS: each NLRI behind its path identifier, which is not part of the key.
  bgp::AddPathSet ap{{bgp::kFamilyLinkState, true}};
  auto u = Read(LSUpdate(Cat({U32(7), node_a, U32(8), node_b}), Cat({U32(9), link}), TLV(1026, {'x'})), &ap);
  // The builder takes the parsed update apart: it moves bytes out of it, so build from an update
  // once and read nothing from its NLRI afterwards.
  auto b = BuildBGPLSUpdates(*u);
  ASSERT_EQ(b.Objects.size(), 3u);
  // The expected bytes are the bare NLRI without the 4-byte path identifier in front, so Raw must
  // start at the NLRI type.
  const Bytes* wire[] = {&node_a, &node_b, &link};
  const uint32_t ids[] = {7, 8, 9};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& o = b.Objects[i];
    EXPECT_EQ(o.Raw, *wire[i]);
    // The digest is 32 bytes, and SHA256 writes straight into this buffer, so it must have its
    // full size beforehand. Since only the NLRI is hashed, one NLRI under path identifiers 7 and 8
    // would have the same KeyHash and differ in PathID.
    Bytes sha(32);
    SHA256(wire[i]->data(), wire[i]->size(), sha.data());
    EXPECT_EQ(o.KeyHash, sha);
    EXPECT_EQ(o.PathID, ids[i]);
    // Index 2 is the link, the one NLRI placed in the withdrawn part of the UPDATE.
    EXPECT_EQ(o.IsWithdrawn, i == 2);
  }
  // The withdrawn link has its identity and nothing else, though the UPDATE carries an
  // attribute.
  bus::Json j = b.Objects[2];
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  // Comparing the full key set shows that unset fields are omitted from the JSON, not written as
  // null. The identifier stays even though it is 0.
  EXPECT_EQ(keys, (std::set<std::string>{"path_id", "nlri_type", "protocol_id", "identifier", "raw", "key_hash",
                                         "is_withdrawn"}));
  EXPECT_EQ(b.Objects[0].NodeName, "x");
  // The bytes moved into the objects.
  EXPECT_TRUE(u->MPReach->LinkState[0].Raw.empty());
  EXPECT_TRUE(u->MPReach->LinkState[0].Descriptors.empty());
}

TEST(BGPLSObjects, MissingDiscardedAndEmptyAttributes) {
  const Bytes node = NLRI(1, 3, NodeDesc(256, 65000, kOSPFRouter, 0));
  struct Case {
    const char* name;
    // An absent attribute (nullopt) and an empty one (Bytes{}) are different inputs: the first
    // means the properties are unknown, the second that the sender gave none.
    std::optional<Bytes> attr;
    bool withheld, discarded;
  };
  // In the cut attribute, 0402 is type 1026 and 0005 promises five bytes, but one follows. The
  // UPDATE itself still parses; the attribute alone is lost, which sets both flags.
  const Case cases[] = {
      {"no attribute", std::nullopt, true, false},
      {"attribute discarded by the reader (last TLV cut short)", Hex("0402 0005 61"), true, true},
      {"empty attribute", Bytes{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Read(LSUpdate(node, {}, c.attr));
    auto b = BuildBGPLSUpdates(*u);
    ASSERT_EQ(b.Objects.size(), 1u);
    const auto& o = b.Objects[0];
    EXPECT_EQ(o.Withheld, c.withheld);
    EXPECT_EQ(o.AttrsDiscarded, c.discarded);
    // These three fields come from the NLRI's descriptors, so they must survive when the attribute
    // is missing or discarded.
    EXPECT_EQ(o.LocalASN, 65000);
    EXPECT_EQ(o.LocalRouterKind, "router");
    EXPECT_EQ(o.OSPFAreaID, 0);
    // Node name and SR capability come from the attribute, and none of the cases supplies a usable
    // one, so they must be unset rather than empty.
    EXPECT_FALSE(o.NodeName);
    EXPECT_FALSE(o.SRCapability);
  }
  // A withdrawal alone, even with an attribute, has no flags.
  auto u = Read(LSUpdate({}, node, TLV(1026, {'x'})));
  auto b = BuildBGPLSUpdates(*u);
  ASSERT_EQ(b.Objects.size(), 1u);
  EXPECT_FALSE(b.Objects[0].Withheld);
  EXPECT_TRUE(b.Objects[0].IsWithdrawn);
  // Even though the NLRI names AS 65000, a withdrawn object does not repeat its descriptor fields.
  EXPECT_FALSE(b.Objects[0].LocalASN);
}

TEST(BGPLSObjects, MalformedAndUndecodedNLRIAreCountedNotLost) {
  const Bytes valid = NLRI(1, 3, NodeDesc(256, 65000, kOSPFRouter));
  const Bytes malformed = NLRI(1, 3, TLV(256, TLV(512, Hex("00fde8"))));  // a 3-byte AS
  // Type 99 is not one the builder decodes, so it goes to Undecoded, separate from Malformed,
  // which is for a known type with bad contents.
  const Bytes undecoded = NLRI(99, 3, Hex("0102"));
  // The valid NLRI stands last on purpose: it is found only if the two before it are skipped one
  // by one instead of ending the loop.
  auto u = Read(LSUpdate(Cat({malformed, undecoded, valid}), {}, Bytes{}));
  auto b = BuildBGPLSUpdates(*u);
  EXPECT_EQ(b.Malformed, 1);
  EXPECT_EQ(b.Undecoded, 1);
  ASSERT_EQ(b.Objects.size(), 1u);
  EXPECT_EQ(b.Objects[0].Raw, valid);

  // An UPDATE without BGP-LS NLRI gives nothing.
  auto plain = Read(UpdateBody({}, Attr(0x40, 1, {0}), {}));
  // This UPDATE has just an ORIGIN attribute, so it has no multiprotocol part for the builder to
  // look into.
  auto none = BuildBGPLSUpdates(*plain);
  EXPECT_TRUE(none.Objects.empty());
  EXPECT_EQ(none.Malformed + none.Undecoded, 0);
}

// An SR Policy candidate path: headend 192.0.2.1, endpoint 10.0.0.9, color 100.
Bytes PolicyNLRI() {
  Bytes cand = TLV(554, Cat({Hex("0a000000"), Hex("0a000009"), U32(100), U32(65000), Hex("0a000007"), U32(1)}));
  return NLRI(5, 9, Cat({TLV(256, TLV(1028, Hex("c0000201"))), cand}));
}

TEST(BGPLSObjects, SRPolicyObjectsCarryOnlyThePolicy) {
  // The last four bytes are the preference: 0x64 is 100.
  const Bytes state = TLV(1202, Hex("07 00 0003 00000064"));
  const Bytes name = TLV(1203, {'c', '1'});
  {
    auto u = Read(LSUpdate(PolicyNLRI(), {}, Cat({state, name})));
    auto b = BuildBGPLSUpdates(*u);
    ASSERT_EQ(b.Objects.size(), 1u);
    json f = Fields(b.Objects[0]);
    json pol = f["policy"];
    f.erase("policy");
    // With the policy taken out, nothing but the NLRI identity may remain; in particular there is
    // no local_asn or local_router_kind, which node, link and prefix objects have.
    EXPECT_EQ(f, (json{{"nlri_type", 5}, {"protocol_id", 9}, {"identifier", 0}}));
    EXPECT_EQ(pol["candidate_name"], "c1");
    EXPECT_EQ(pol["endpoint"], "10.0.0.9");
    EXPECT_EQ(pol["state"]["preference"], 100);
  }
  {
    // A segment list cut short: the identity stays, the attribute only raw, with the note.
    const Bytes attr = Cat({state, name, TLV(1205, Hex("0001"))});
    // The TLV framing of this attribute is intact and the fault lies inside the value of 1205, so
    // the reader accepts it and the policy decoder is what rejects it. The result is still flagged
    // like a discarded attribute.
    auto u = Read(LSUpdate(PolicyNLRI(), {}, attr));
    auto b = BuildBGPLSUpdates(*u);
    ASSERT_EQ(b.Objects.size(), 1u);
    json f = Fields(b.Objects[0]);
    EXPECT_EQ(f["withheld"], true);
    EXPECT_EQ(f["attrs_discarded"], true);
    const json& pol = f["policy"];
    EXPECT_EQ(pol["headend_ipv4"], "192.0.2.1");
    EXPECT_EQ(pol["color"], 100);
    EXPECT_EQ(pol["notes"], json::array({"truncated segment list"}));
    EXPECT_EQ(pol["attributes_raw"], B64(attr));
    // The list is present but empty, unlike state and candidate_name, which are absent.
    EXPECT_EQ(pol["segment_lists"], json::array());
    // State and name were valid and came before the broken TLV, yet they are dropped too: decoding
    // is all or nothing. contains() is needed because operator[] on a const json must not be given
    // a missing key.
    EXPECT_FALSE(pol.contains("state"));
    EXPECT_FALSE(pol.contains("candidate_name"));
  }
}

TEST(BGPLSObjects, SRv6RecordsAndTheirDecodeErrors) {
  // An SRv6 SID object with its endpoint behavior.
  const Bytes sid = Hex("fc000000000000000000000000000001");
  auto u = Read(LSUpdate(NLRI(6, 2, Cat({NodeDesc(256, 65000, kISISRouter), TLV(518, sid)})), {},
                         TLV(1250, Hex("0030 00 00"))));
  auto b = BuildBGPLSUpdates(*u);
  ASSERT_EQ(b.Objects.size(), 1u);
  json f = Fields(b.Objects[0]);
  EXPECT_EQ(f["srv6"]["end_sid"]["sid"], "fc00::1");
  // The behavior is the first two bytes of TLV 1250: 0x0030 is 48.
  EXPECT_EQ(f["srv6"]["end_sid"]["behavior"], 48);
  EXPECT_EQ(f["local_router_kind"], "router");

  // A node whose SRv6 capability has the wrong length: the record holds the raw
  // attribute and the error, and the node's other fields are still filled.
  const Bytes attr = Cat({TLV(1026, {'n'}), TLV(1038, {0, 0})});
  auto bad = Read(LSUpdate(NLRI(1, 2, NodeDesc(256, 65000, kISISRouter)), {}, attr));
  auto bb = BuildBGPLSUpdates(*bad);
  ASSERT_EQ(bb.Objects.size(), 1u);
  json g = Fields(bb.Objects[0]);
  // Equality on the whole record shows that it holds no partly decoded capability next to the
  // error.
  EXPECT_EQ(g["srv6"], (json{{"raw", B64(attr)}, {"error", "invalid SRv6 capability length"}}));
  EXPECT_EQ(g["node_name"], "n");

  // A node with no SRv6 content has no record.
  auto plain = Read(LSUpdate(NLRI(1, 2, NodeDesc(256, 65000, kISISRouter)), {}, TLV(1026, {'n'})));
  // The field is null, not an empty object. at(0) throws if no object was built, which fails the
  // test instead of reading past the end.
  EXPECT_TRUE(BuildBGPLSUpdates(*plain).Objects.at(0).SRv6.is_null());
}

TEST(BGPLSObjects, RouterKinds) {
  struct Case {
    uint8_t proto;
    size_t len;
    const char* kind;
  };
  // Neither number decides the kind alone. Length 4 is a router for protocols 3, 4, 5 and 7 but
  // unknown for 2, and length 8 is a pseudonode for 3 and 6 but unknown for 7.
  const Case cases[] = {{1, 6, "router"},     {2, 7, "pseudonode"}, {2, 4, "unknown"},  {3, 4, "router"},
                        {3, 8, "pseudonode"}, {6, 8, "pseudonode"}, {3, 6, "unknown"},  {4, 4, "router"},
                        {5, 4, "router"},     {7, 4, "router"},     {7, 8, "unknown"},  {0, 4, "unknown"},
                        {8, 4, "unknown"},    {9, 4, "unknown"}};
  for (const auto& c : cases) {
    // The cast makes the protocol print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(bgplsRouterKind(c.proto, c.len), c.kind) << int(c.proto) << "/" << c.len;
  }
}

// Repeats a whole string, which may be several bytes long: the two bytes c3 a9 repeated 300 times
// give 300 characters in 600 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit is 255 characters, not bytes, and it is applied after NULs are removed. Invalid bytes
// are replaced only in a name that has to be cut.
TEST(BGPLSObjects, NodeNameSanitising) {
  const std::string a255(255, 'a'), a300(300, 'a');
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The explicit length 4 keeps the text after the NUL, where a plain literal would end. "\xff"
  // and "1" are separate literals because the hex escape would otherwise take in the 1. In the
  // last case the replaced byte counts as one character, leaving room for 254 more; it takes three
  // bytes, so the result is 257 bytes long.
  const Case cases[] = {
      {"300 characters cut to 255", a300, a255},
      {"exactly 255 unchanged", a255, a255},
      {"NULs removed before counting (256 with the NUL, 255 without)", std::string("ab\0c", 4) + std::string(252, 'a'),
       "abc" + std::string(252, 'a')},
      {"short name keeps invalid bytes", "r\xff" "1", "r\xff" "1"},
      {"multi-byte characters count once", Repeat("\xc3\xa9", 300), Repeat("\xc3\xa9", 255)},
      {"invalid bytes of a long name become U+FFFD", "\xff" + std::string(299, 'a'),
       "\xEF\xBF\xBD" + std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bgplsSanitizeNodeName(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lantix::bmpserver
