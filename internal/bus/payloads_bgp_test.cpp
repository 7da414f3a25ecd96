/*
 * Checks the JSON wire form of the BGP bus payloads in both directions. The golden tests fill a
 * payload, run it through EncodeJSON and compare the text byte for byte with a file under
 * testdata/payloads, so key order, number format and omitted keys all count. Smaller cases keep
 * the expected text inline and cover what the full payloads cannot show: which keys vanish when
 * empty, which stay, and what an absent list decodes to. The last tests turn to DecodeBase64 and
 * DecodeJSON, which must refuse malformed input with Code::kInvalid, and for JSON with a message
 * that names the field.
 */
#include "internal/bus/payloads_bgp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/bus/payloads_bgpls.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus {
namespace {

// Text that does not parse records a test failure but does not stop the test; the caller goes on
// with a zero Time, so a later mismatch in the same test may only be a consequence of this one.
Time T(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// Binary mode keeps line endings untranslated, which matters because the result is compared
// exactly. EncodeJSON ends its text without a newline, as the inline cases show, so a golden file
// must not end with one either. A file that cannot be opened records a failure and yields an empty
// string.
std::string ReadGolden(const std::string& name) {
  auto path = std::filesystem::path(testutil::SourceDir()) / "testdata" / "payloads" / (name + ".json");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads two digits per byte, so "490001" becomes 0x49, 0x00, 0x01. An odd last digit is dropped
// silently, and std::stoi throws when a pair does not start with a hex digit. Writing the bound as
// i + 1 < size avoids unsigned wraparound on empty text.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Unix nanoseconds for 2026-03-14T09:35:00.123456789Z. The value is above 2^53, so a codec that
// passed it through a double would change its last digits and miss the golden text.
constexpr std::int64_t kSessionStart = 1773480900123456789LL;

// Fills the header fields that the router-scoped events share. Event can be any type with these
// five members; the rest keep their defaults, which the omission cases further down depend on.
// Changing a value here changes the expected text of every golden file and inline case built from
// it.
template <typename Event>
Event RouterEvent(std::string_view type, std::string_view when) {
  Event v;
  v.Type = std::string(type);
  v.Timestamp = T(when);
  v.Network = "lab";
  v.ASN = 65000;
  v.RouterIP = "192.0.2.1";
  return v;
}

TEST(BGPPayloads, RIBUpdateBatchEncodesToGolden) {
  // The nine fractional digits have to survive parsing and encoding; the other timestamps in these
  // tests have one or none.
  auto v = RouterEvent<BGPRIBUpdateBatch>(kBGPRIBUpdateType, "2026-03-14T09:40:00.123456789Z");
  v.TargetID = "bmp-target-3";
  BGPRIBUpdate a;
  a.PeerIP = "192.0.2.2";
  // Larger than 2147483647, so an AS number held in a signed 32-bit integer would come out
  // negative.
  a.PeerAS = 4200000001u;
  a.PeerDBID = "peer-12";
  a.AddressFamily = "ipv4_unicast";
  a.Prefix = "198.51.100.0/24";
  a.PathID = 7;
  a.NextHop = "192.0.2.2";
  a.ASPath = "4200000001 64512";
  a.ASPathLen = 2;
  a.Origin = "igp";
  a.LocalPref = 200;
  // The flag is written even when false, whereas a bare update has no local preference key at all,
  // so a reader can tell from the flag that no preference was given.
  a.LocalPrefSet = true;
  a.MED = 50;
  a.OriginAS = 64512;
  a.Communities = "65000:100 65535:65281";
  a.ExtCommunities = "rt:65000:1";
  a.LargeCommunities = "65000:1:2";
  a.IsLocRIB = true;
  BGPRIBUpdate w;  // a withdrawal carries only what identifies the path
  w.PeerIP = "2001:db8::2";
  w.PeerAS = 65002;
  w.AddressFamily = "ipv6_unicast";
  w.Prefix = "2001:db8:1::/48";
  w.IsWithdrawn = true;
  v.Updates = {a, w};
  EXPECT_EQ(EncodeJSON(v), ReadGolden("BGPRIBUpdateBatch"));
}

TEST(BGPPayloads, SyncStatsReadyAndDiffEncodeToGolden) {
  auto sync = RouterEvent<BGPRIBSyncEvent>(kBGPRIBSyncType, "2026-03-14T09:42:00Z");
  sync.TargetID = "bmp-target-3";
  sync.PrefixCountIPv4 = 912345;
  sync.PrefixCountIPv6 = 187654;
  sync.SessionStart = kSessionStart;
  EXPECT_EQ(EncodeJSON(sync), ReadGolden("BGPRIBSyncEvent"));

  auto stats = RouterEvent<BGPStatsEvent>(kBGPStatsType, "2026-03-14T09:43:00Z");
  stats.TargetID = "bmp-target-3";
  stats.PeerIP = "192.0.2.2";
  stats.PeerAS = 4200000001u;
  stats.AdjRIBIn = 500;
  stats.LocRIB = 480;
  stats.PrefixesRejected = 3;
  stats.ASPathLoops = 1;
  // Needs to be non-zero here, because the key is left out at 0.
  stats.UpdatesReceived = 9000;
  EXPECT_EQ(EncodeJSON(stats), ReadGolden("BGPStatsEvent"));

  EXPECT_EQ(EncodeJSON(BGPLSIngestReadyEvent{kSessionStart}), ReadGolden("BGPLSIngestReadyEvent"));

  // Positional initialisation: the inner braces are action, peer_ip, peer_as, state and the count
  // change, so reordering the struct members would silently move the values. The -3 shows that the
  // change is signed.
  BGPDiffEvent diff{std::string(kBGPDiffType), T("2026-03-14T09:46:00Z"), "dev-9", {{"prefix_update", "", 0, "", -3}}};
  EXPECT_EQ(EncodeJSON(diff), ReadGolden("BGPDiffEvent"));
}

TEST(BGPPayloads, EVPNRouteBatchEncodesToGolden) {
  auto v = RouterEvent<EVPNRouteBatch>(kEVPNRIBUpdateType, "2026-03-14T09:44:00Z");
  v.TargetID = "bmp-target-3";
  v.Truncated = true;
  v.SessionStart = kSessionStart;
  EVPNRouteUpdate r;
  // One complete and one unresolved service. The first carries 65535 and 4294967295, the largest
  // 16-bit and 32-bit values; the second has empty SID texts and gives a reason instead.
  r.SRv6Services = {{"fc00:0:1:e000::", "fc00:0:1::", 65535, 6, 4294967295u, std::string(kSRv6ServiceComplete), ""},
                    {"", "", 19, 5, 16, std::string(kSRv6ServiceUnresolved), "no SRv6 L2 service TLV"}};
  r.PeerIP = "192.0.2.2";
  r.PeerAS = 65002;
  r.RouteType = 2;
  r.RD = "192.0.2.2:100";
  r.ESI = "00:11:22:33:44:55:66:77:88:99";
  r.EthernetTag = 4294967295u;
  r.MAC = "00:1b:21:3c:4d:5e";
  r.IP = "198.51.100.7";
  r.IPPrefixLen = 32;
  r.NextHop = "192.0.2.2";
  r.VNIOrLabel = 10100;
  r.Label2 = 50100;
  r.Encap = "vxlan";
  r.RTs = {"65000:100", "65000:200"};
  r.MobilitySeq = 3;
  r.MobilitySet = true;
  r.MobilitySticky = true;
  r.IsLocRIB = true;
  // A withdrawal sets only the peer, the route type and the RD; the remaining fields stay at their
  // defaults and show which keys a withdrawn route still writes.
  EVPNRouteUpdate w;
  w.PeerIP = "192.0.2.3";
  w.PeerAS = 65003;
  w.RouteType = 3;
  w.RD = "192.0.2.3:100";
  w.IsWithdrawn = true;
  v.Routes = {r, w};
  EXPECT_EQ(EncodeJSON(v), ReadGolden("EVPNRouteBatch"));
}

TEST(BGPPayloads, BGPLSObjectBatchEncodesToGolden) {
  auto v = RouterEvent<BGPLSObjectBatch>(kBGPLSRIBUpdateType, "2026-03-14T09:45:00Z");
  v.PolicySource = "0/0000000000000000/192.0.2.2/65002/c0000202/";
  v.PolicyPeer = "192.0.2.2";
  v.PolicyPeerEnded = true;
  v.TargetID = "bmp-target-3";
  v.Exceeded = true;
  v.RefusalReason = "object budget exceeded";
  v.SessionStart = kSessionStart;
  v.DumpComplete = true;

  BGPLSObjectUpdate node;
  // The keys of both embedded documents are out of alphabetical order, so the comparison also pins
  // the order in which embedded JSON is written. The null sits inside the object; only a value
  // that is null as a whole makes the "srv6" key disappear.
  node.SRv6 = Json::parse(R"({"end_sids":[{"sid":"fc00:0:1::","behavior":48,"flags":0}],"b":null})");
  node.PathID = 9;
  node.Policy = Json::parse(R"({"z":1,"a":[true,"x"]})");
  node.NLRIType = 1;
  node.ProtocolID = 2;
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but neither a signed one nor a double
  // exactly.
  node.Identifier = 18446744073709551615ull;
  node.Raw = Hex("0100000003000000001a0002");
  node.KeyHash = Hex("deadbeef00c0ffee");
  node.IsWithdrawn = node.Withheld = node.AttrsDiscarded = true;
  node.MTID = 0;  // present and zero: written
  node.LocalASN = 65000;
  node.LocalIGPRouterID = Hex("1921680000010000000000000000");
  node.LocalRouterKind = "isis_l2";
  node.OSPFAreaID = 0;
  node.NodeName = "pe1";
  node.ISISArea = Hex("490001");
  node.IPv4RouterID = "10.0.0.1";
  node.NodeFlags = 64;
  // Positional again: flags 192, one SRGB range, one SRLB range, algorithms 0 and 1, then a node
  // MSD of 10. The double braces make a list holding a single range, not a list of two numbers.
  node.SRCapability = BGPLSSRCapabilityUpdate{192, {{16000, 8000}}, {{15000, 1000}}, {0, 1}, 10};

  BGPLSObjectUpdate link;
  link.NLRIType = 2;
  link.ProtocolID = 3;
  link.Raw = Hex("00020104");
  link.KeyHash = Hex("0a000001");
  link.LocalASN = 65000;
  link.LocalIGPRouterID = Hex("0a000001");
  link.RemoteASN = 65000;
  link.RemoteIGPRouterID = Hex("0a000002");
  link.RemoteRouterKind = "ospf";
  link.IfaceAddr = "10.1.0.1";
  link.NeighborAddr = "10.1.0.2";
  // Both link identifiers lie outside the unsigned 32-bit range, one below it and one at 2^32. The
  // fields are signed 64-bit, so they must be written unchanged, not wrapped or clamped.
  link.LinkLocalID = -1;
  link.LinkRemoteID = 4294967296LL;
  link.IGPMetric = 10;
  link.TEMetric = 20;
  link.MaxBandwidthBps = 1.25e9;
  // An optional that holds 0 is present, so the key is written.
  link.AdminGroup = 0;
  // Present but empty, which differs from absent: it encodes as an object containing only
  // "node_msd":null.
  link.SRCapability = BGPLSSRCapabilityUpdate{};
  // The second SID has no neighbour bytes, so its neighbor_id key is dropped while its zero flags
  // and weight stay.
  link.SRAdjSIDs = {{24001, 48, 1, Hex("0a0000ff")}, {24002, 0, 0, {}}};

  // Raw is left empty here; it is not optional, so it still appears as an empty string.
  BGPLSObjectUpdate prefix;
  prefix.NLRIType = 3;
  prefix.ProtocolID = 3;
  prefix.KeyHash = Hex("0a000002");
  prefix.Prefix = "10.0.0.1/32";
  prefix.OSPFRouteType = 1;
  prefix.PrefixMetric = 0;
  prefix.UpDown = false;
  prefix.SRPrefixSIDs = {{101, 64, 0}};

  v.Objects = {node, link, prefix};
  EXPECT_EQ(EncodeJSON(v), ReadGolden("BGPLSObjectBatch"));
}

// Peer Up writes every up key even when its value is empty; Peer Down writes only
// the identity and the state.
TEST(BGPPayloads, PeerStateHasAnUpAndADownShape) {
  // The full up shape, with every field set. The prefix count has to be non-zero to show up: the
  // bare up text below has no key for it.
  auto up = RouterEvent<BGPPeerStateEvent>(kBGPPeerStateType, "2026-03-14T09:41:00.5Z");
  up.TargetID = "bmp-target-3";
  up.PeerIP = "192.0.2.2";
  up.PeerAS = 4200000001u;
  up.LocalIP = "192.0.2.1";
  up.LocalAS = 65000;
  up.State = std::string(kBGPPeerStateUp);
  up.AddressFamilies = {"ipv4_unicast", "l2vpn_evpn"};
  up.AddPathNegotiated = true;
  up.PeerRouterID = "192.0.2.2";
  up.PrefixesReceived = 1200;
  EXPECT_EQ(EncodeJSON(up), ReadGolden("BGPPeerStateEvent"));

  struct Case {
    const char* what;
    BGPPeerStateEvent v;
    const char* want;
  };
  auto base = RouterEvent<BGPPeerStateEvent>(kBGPPeerStateType, "2026-03-14T09:41:00Z");
  base.PeerIP = "192.0.2.2";
  base.PeerAS = 65002;
  auto bare_up = base;
  // Leaves the up-only fields at their defaults, so the expected text has local_ip "", local_as 0
  // and an empty address_families list.
  bare_up.State = "up";
  auto down = base;
  down.State = std::string(kBGPPeerStateDown);
  down.TargetID = "t";
  // In the down state an up-only field is written when it holds something. Here local_ip and
  // add_path_negotiated appear, while local_as, still 0, does not.
  auto down_with_extra = down;
  down_with_extra.LocalIP = "192.0.2.1";
  down_with_extra.AddPathNegotiated = true;
  Case cases[] = {
      {"up with empty values", bare_up,
       R"({"type":"bgp.peer.state","timestamp":"2026-03-14T09:41:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"","peer_ip":"192.0.2.2","peer_as":65002,"local_ip":"","local_as":0,"state":"up","address_families":[],"add_path_negotiated":false,"peer_router_id":""})"},
      {"down", down,
       R"({"type":"bgp.peer.state","timestamp":"2026-03-14T09:41:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"t","peer_ip":"192.0.2.2","peer_as":65002,"state":"down"})"},
      {"down keeps what was set", down_with_extra,
       R"({"type":"bgp.peer.state","timestamp":"2026-03-14T09:41:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"t","peer_ip":"192.0.2.2","peer_as":65002,"local_ip":"192.0.2.1","state":"down","add_path_negotiated":true})"},
  };
  // Encodes, decodes and encodes again. Comparing the two texts avoids needing equality on the
  // struct, and shows that keys left out of the first text decode to defaults that are left out
  // again. The ASSERT has to come before *back, which must not be dereferenced on failure.
  for (const auto& c : cases) {
    std::string got = EncodeJSON(c.v);
    EXPECT_EQ(got, c.want) << c.what;
    auto back = DecodeJSON<BGPPeerStateEvent>(got);
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(EncodeJSON(*back), got) << c.what;
  }
}

TEST(BGPPayloads, ObjectsAreNeverLeftOut) {
  // A marker without objects, sent for a BGP-LS peer: peer_id is set and the empty target_id is
  // left out. The empty list must still be written as [].
  auto marker = RouterEvent<BGPLSObjectBatch>(kBGPLSRIBUpdateType, "2026-03-14T09:45:00Z");
  marker.PeerID = "bgpls-peer-1";
  marker.SessionEnded = true;
  const char* want =
      R"({"type":"bgpls.rib.update","timestamp":"2026-03-14T09:45:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","peer_id":"bgpls-peer-1","session_ended":true,"objects":[]})";
  EXPECT_EQ(EncodeJSON(marker), want);

  // A marker whose objects arrive as null or not at all still encodes the key.
  for (const char* in : {R"({"type":"bgpls.rib.update","objects":null})", R"({"type":"bgpls.rib.update"})"}) {
    // Null and a missing key both decode to an empty list, without an error.
    auto v = DecodeJSON<BGPLSObjectBatch>(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_TRUE(v->Objects.empty());
    EXPECT_NE(EncodeJSON(*v).find(R"("objects":[])"), std::string::npos) << in;
  }
}

TEST(BGPPayloads, EmptyOptionalKeysAreLeftOut) {
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // Nothing is set, so only the five non-optional keys remain. Compare the next object, where the
  // same kind of field is present with a zero or empty value and keeps its key.
  BGPLSObjectUpdate bare;
  BGPLSObjectUpdate zeros;  // present but zero: the "absent" rule keeps them
  zeros.LocalASN = 0;
  zeros.NodeName = "";
  zeros.ISISArea = Bytes{};
  zeros.UpDown = false;
  zeros.MaxBandwidthBps = 0.0;
  auto rib = RouterEvent<BGPRIBUpdateBatch>(kBGPRIBUpdateType, "2026-03-14T09:40:00Z");
  auto evpn = RouterEvent<EVPNRouteBatch>(kEVPNRIBUpdateType, "2026-03-14T09:40:00Z");
  auto sync = RouterEvent<BGPRIBSyncEvent>(kBGPRIBSyncType, "2026-03-14T09:40:00Z");
  // Each text is encoded while the table is built, so payloads of different types can share one
  // Case. Three rules meet here: an optional goes when absent, some plain fields go when empty,
  // zero or false, and others stay regardless. The node MSD is the exception among optionals,
  // being written as null when absent.
  Case cases[] = {
      {"bare BGP-LS object", EncodeJSON(bare), R"({"nlri_type":0,"protocol_id":0,"identifier":0,"raw":"","key_hash":""})"},
      {"present zero BGP-LS fields", EncodeJSON(zeros),
       R"({"nlri_type":0,"protocol_id":0,"identifier":0,"raw":"","key_hash":"","local_asn":0,"node_name":"","isis_area":"","max_bandwidth_bps":0.0,"updown":false})"},
      {"bare SR capability", EncodeJSON(BGPLSSRCapabilityUpdate{}), R"({"node_msd":null})"},
      {"adj SID without neighbour", EncodeJSON(BGPLSAdjSIDUpdate{1, 0, 0, {}}), R"({"sid":1,"flags":0,"weight":0})"},
      {"bare RIB update", EncodeJSON(BGPRIBUpdate{}),
       R"({"peer_ip":"","peer_as":0,"address_family":"","prefix":"","local_pref_set":false,"is_withdrawn":false})"},
      {"RIB batch keeps target and updates", EncodeJSON(rib),
       R"({"type":"bgp.rib.update","timestamp":"2026-03-14T09:40:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"","updates":[]})"},
      {"bare EVPN route", EncodeJSON(EVPNRouteUpdate{}), R"({"peer_ip":"","peer_as":0,"route_type":0,"rd":"","is_withdrawn":false})"},
      {"EVPN batch without truncation and session", EncodeJSON(evpn),
       R"({"type":"evpn.rib.update","timestamp":"2026-03-14T09:40:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"","routes":[]})"},
      {"SRv6 service without SIDs", EncodeJSON(SRv6ServiceEvent{"", "", 0, 0, 0, "unresolved", ""}),
       R"({"behavior":0,"service_type":0,"raw_label":0,"status":"unresolved"})"},
      {"sync without session start", EncodeJSON(sync),
       R"({"type":"bgp.rib.sync","timestamp":"2026-03-14T09:40:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"","prefix_count_ipv4":0,"prefix_count_ipv6":0})"},
      {"stats never write updates_received when 0",
       EncodeJSON(RouterEvent<BGPStatsEvent>(kBGPStatsType, "2026-03-14T09:40:00Z")),
       R"({"type":"bgp.stats","timestamp":"2026-03-14T09:40:00Z","network":"lab","asn":65000,"router_ip":"192.0.2.1","target_id":"","peer_ip":"","peer_as":0,"adj_rib_in":0,"loc_rib":0,"prefixes_rejected":0,"as_path_loops":0})"},
      {"peer change with zero count", EncodeJSON(BGPPeerChange{"prefix_update", "", 0, "", 0}),
       R"({"action":"prefix_update","peer_ip":"","peer_as":0,"state":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(BGPPayloads, Base64RoundTripsAndRefusesMalformedText) {
  struct Good {
    const char* hex;
    const char* text;
  };
  // Covers empty input and both padding lengths. For ff01 the bits 11111111 00000001 split into
  // 63, 48 and, after two zero bits are added, 4, giving "/wE" and one "=".
  for (const auto& g : {Good{"", ""}, Good{"00", "AA=="}, Good{"ff01", "/wE="}, Good{"490001", "SQAB"},
                        Good{"deadbeef00c0ffee", "3q2+7wDA/+4="}}) {
    EXPECT_EQ(EncodeBase64(Hex(g.hex)), g.text);
    auto back = DecodeBase64(g.text);
    ASSERT_TRUE(back.has_value()) << g.text;
    EXPECT_EQ(*back, Hex(g.hex)) << g.text;
  }
  // Refused are lengths that are not a multiple of four, misplaced or excess padding, characters
  // outside the standard alphabet, including a trailing newline and the URL-safe "-" and "_", and
  // leftover bits that are not zero. "AB==" is of the last kind: B is 000001, and its low four
  // bits belong to no byte, so accepting it would give the byte 00 a second spelling besides
  // "AA==".
  for (const char* bad : {"A", "AAA", "AA=A", "A===", "====", "AB==", "AAB=", "AA!A", "AAAA\n", "AA==AAAA", "-_8="}) {
    auto r = DecodeBase64(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!r) {
      EXPECT_EQ(r.error().code(), Code::kInvalid);
    }
  }
}

TEST(BGPPayloads, BadInputIsRefusedWithTheFieldPath) {
  struct Case {
    std::function<Status(std::string_view)> decode;
    const char* input;
    const char* want_in_message;
  };
  // Turns a payload type into a decoder. The argument serves only to deduce the type, and inside
  // this lambda T names that type, hiding the time helper above. Dropping the decoded value and
  // keeping just a Status gives every payload the same signature, so all fit in one table.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](std::string_view in) -> Status {
      auto r = DecodeJSON<T>(in);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // The expected text is a fragment of the message. It is empty for the truncated document, and an
  // empty string is found in any message, so that case checks only the refusal and its code. The
  // others pin the path, with list indexes counted from 0, and usually the reason. Numbers out of
  // range are refused, not wrapped: 256 would otherwise become route type 0. A number in exponent
  // form such as 1.5e18 is refused for a whole-number field although its value is whole.
  Case cases[] = {
      {as(BGPRIBUpdateBatch{}), R"({"type":"bgp.rib.update","updates":[{"peer_ip":"192.0.2.2","peer_as":65)", ""},
      {as(BGPRIBUpdateBatch{}), R"({"updates":[{"peer_as":-1}]})", "updates[0].peer_as: -1 is out of range"},
      {as(BGPRIBUpdateBatch{}), R"({"asn":"65000"})", "asn: expected a whole number, got text"},
      {as(BGPRIBUpdateBatch{}), R"({"updates":[{"is_withdrawn":1}]})", "updates[0].is_withdrawn: expected a boolean"},
      {as(BGPPeerStateEvent{}), R"({"address_families":"ipv4"})", "address_families: expected a list"},
      {as(BGPRIBSyncEvent{}), R"({"session_start":1.5e18})", "session_start: expected a whole number"},
      {as(EVPNRouteBatch{}), R"({"routes":[{"route_type":256}]})", "routes[0].route_type: 256 is out of range [0, 255]"},
      {as(EVPNRouteBatch{}), R"({"routes":[{"srv6_services":[{"behavior":70000}]}]})",
       "routes[0].srv6_services[0].behavior: 70000 is out of range"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"raw":"not base64!"}]})", "objects[0].raw: invalid base64"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"key_hash":[1,2]}]})", "objects[0].key_hash: expected base64 text, got a list"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"identifier":-1}]})", "objects[0].identifier: -1 is out of range"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"isis_area":"SQA"}]})", "objects[0].isis_area: invalid base64"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"sr_capability":[]}]})", "objects[0].sr_capability: expected an object"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"sr_capability":{"node_msd":300}}]})",
       "objects[0].sr_capability.node_msd: 300 is out of range"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"sr_capability":{"srgb":[{"base":"x"}]}}]})",
       "objects[0].sr_capability.srgb[0]"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"sr_adj_sids":[{"neighbor_id":"%%%%"}]}]})",
       "objects[0].sr_adj_sids[0].neighbor_id: invalid base64"},
      {as(BGPLSObjectBatch{}), R"({"objects":[{"updown":"no"}]})", "objects[0].updown: expected a boolean"},
      {as(BGPLSObjectBatch{}), R"({"objects":{}})", "objects: expected a list"},
      {as(BGPLSIngestReadyEvent{}), R"({"ready_at":"now"})", "ready_at: expected a whole number, got text"},
      {as(BGPDiffEvent{}), R"({"changes":[{"prefix_count_change":0.5}]})", "changes[0].prefix_count_change"},
      {as(BGPStatsEvent{}), "7", "expected an object, got a whole number"},
  };
  // ASSERT_FALSE ends the test at the first input that is accepted, since r.error() may be read
  // only after a failure.
  for (const auto& c : cases) {
    auto r = c.decode(c.input);
    ASSERT_FALSE(r.has_value()) << "accepted " << c.input;
    EXPECT_EQ(r.error().code(), Code::kInvalid) << c.input;
    EXPECT_NE(r.error().message().find(c.want_in_message), std::string::npos)
        << c.input << " gave " << r.error().message();
  }
}

}  // namespace
}  // namespace lantix::bus
