/*
 * Pins the exact text of the bus subjects built for areas and feeds, because a subscriber finds a
 * message by its subject alone. The two tables pair inputs with the wanted string, and each row's
 * built subject also goes through ExpectPublishable, so a bad expectation written into a table
 * fails as well. A separate round trip builds one subject and takes it apart again by position,
 * the way a consumer does. SplitDots underlies the checks that work on tokens.
 */
#include "internal/bus/subjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lantix::bus {
namespace {

// Empty tokens are kept, since ExpectPublishable has to see them: "a..b" gives "a", "", "b", and
// "a." gives "a", "". An empty string gives one empty token, so the result has at least one
// element.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // The second argument of substr is a length, not an end position, hence dot - start; npos
    // takes the rest of the string for the last token.
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    // After a trailing dot, start equals s.size(). That is still a valid position for substr,
    // which then yields the final empty token instead of throwing.
    start = dot + 1;
  }
}

// A subject the server routes as written: no empty token, no wildcard token, no
// white space or control character.
void ExpectPublishable(const std::string& subject) {
  // Reading the bytes as unsigned matters for UTF-8 names: where char is signed, a byte above 0x7f
  // would be negative and fail the comparison with 0x20.
  for (unsigned char c : subject) {
    EXPECT_GT(c, 0x20) << "in " << subject;
    EXPECT_NE(c, 0x7f) << "in " << subject;
  }
  for (const auto& token : SplitDots(subject)) {
    EXPECT_FALSE(token.empty()) << "empty token in " << subject;
    // Stricter than the server, which treats "*" and ">" as wildcards only when they are a whole
    // token; here they may not appear anywhere in one.
    EXPECT_EQ(token.find_first_of("*>"), std::string::npos) << "wildcard in " << subject;
  }
}

// The engine reads the area identity back by position: prefix, feed, network, AS,
// domain, then the protocol token cut at its first two "-".
struct Parsed {
  std::string network, asn, domain, protocol, process_id, address_family;
};
// Missing parts come out as empty text instead of an out-of-range read. For
// "lantix.lsdb.core.65000.backbone.ospfv3-7-ipv4.area-0", parts[2] to parts[4] are the network, AS
// and domain, and parts[5] is the protocol token.
Parsed ParseLikeEngine(const std::string& subject) {
  auto parts = SplitDots(subject);
  Parsed p;
  p.network = parts.size() > 2 ? parts[2] : "";
  p.asn = parts.size() > 3 ? parts[3] : "";
  p.domain = parts.size() > 4 ? parts[4] : "";
  std::string proto = parts.size() > 5 ? parts[5] : "";
  size_t d1 = proto.find('-');
  // With "ospfv3-7-ipv4", d1 is 6 and d2 is 8. When there is no first dash, d2 takes over npos,
  // because d1 + 1 would wrap to 0.
  size_t d2 = d1 == std::string::npos ? d1 : proto.find('-', d1 + 1);
  p.protocol = proto.substr(0, d1);
  // The length d2 - d1 - 1 leaves out both dashes: 8 - 6 - 1 takes the single character "7". A
  // token without any dash reads as process "1".
  p.process_id = d1 == std::string::npos ? "1" : proto.substr(d1 + 1, d2 == std::string::npos ? d2 : d2 - d1 - 1);
  // Everything after the second dash belongs to the family, so "ipv6-x" comes back whole.
  p.address_family = d2 == std::string::npos ? "ipv4" : proto.substr(d2 + 1);
  return p;
}

// Each row spells out only the topology subject; the LSDB and adjacency subjects must equal it in
// everything after the prefix.
TEST(AreaSubjects, Forms) {
  struct Case {
    std::string network;
    uint32_t asn;
    std::string domain, protocol, process_id, address_family, area;
    std::string want;  // the topology subject
  };
  // Replacement is one "_" per offending character, so "\r\n" becomes two, and an empty name
  // becomes a single "_". A dash is replaced in the protocol and the process ID, where it would
  // shift the cut points, but not in the family. The AS 4294967295 is the largest uint32_t and
  // would show up as -1 if it were formatted as signed.
  const Case cases[] = {
      {"core", 65000, "backbone", "ospfv2", "1", "ipv4", "0.0.0.0",
       "lantix.topology.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0"},
      {"core", 65000, "backbone", "ospfv2", "1", "", "0.0.0.0",
       "lantix.topology.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0"},
      {"core", 65000, "backbone", "ospfv3", "7", "ipv6", "0",
       "lantix.topology.core.65000.backbone.ospfv3-7-ipv6.area-0"},
      {"dc1", 4294967295u, "campus", "isis", "CORE", "multi", "level-1:49.0001",
       "lantix.topology.dc1.4294967295.campus.isis-CORE-multi.area-level-1:49.0001"},
      {"dc1", 0, "campus", "isis", "1", "ipv4", "level-2",
       "lantix.topology.dc1.0.campus.isis-1-ipv4.area-level-2"},
      {"wan", 100, "wan", "eigrp", "100", "ipv4", "0.0.0.0",
       "lantix.topology.wan.100.wan.eigrp-100-ipv4.area-0.0.0.0"},
      // A family with a dash stays whole: it is the last part of the protocol token.
      {"core", 65000, "backbone", "ospfv3", "1", "ipv6-x", "1",
       "lantix.topology.core.65000.backbone.ospfv3-1-ipv6-x.area-1"},
      // Operator-chosen names that would split, wildcard or break the subject.
      {"dc.east", 65000, "back bone", "ospfv2", "1", "ipv4", "0.0.0.0",
       "lantix.topology.dc_east.65000.back_bone.ospfv2-1-ipv4.area-0.0.0.0"},
      {"*", 1, ">", "ospfv2", "1", "ipv4", "0",
       "lantix.topology._.1._.ospfv2-1-ipv4.area-0"},
      {"a\tb\r\nPUB x", 1, "d", "ospfv2", "1", "ip.v4", "0",
       "lantix.topology.a_b__PUB_x.1.d.ospfv2-1-ip_v4.area-0"},
      {"", 1, "", "ospf-v2", "1-2", "ipv4", "0",
       "lantix.topology._.1._.ospf_v2-1_2-ipv4.area-0"},
      // Empty protocol and process ID keep their places inside the protocol token.
      {"n", 1, "d", "", "", "", "",
       "lantix.topology.n.1.d.--ipv4.area-"},
      // The area keeps its dots, never yields an empty or wildcard segment.
      {"n", 1, "d", "ospfv2", "1", "ipv4", "0..1.",
       "lantix.topology.n.1.d.ospfv2-1-ipv4.area-0._.1._"},
      {"n", 1, "d", "ospfv2", "1", "ipv4", "0.*.>",
       "lantix.topology.n.1.d.ospfv2-1-ipv4.area-0._._"},
      {"n", 1, "d", "ospfv2", "1", "ipv4", "x y>",
       "lantix.topology.n.1.d.ospfv2-1-ipv4.area-x_y_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string topo = TopologySubject(c.network, c.asn, c.domain, c.protocol, c.process_id, c.address_family, c.area);
    EXPECT_EQ(topo, c.want);
    std::string suffix = c.want.substr(std::string("lantix.topology.").size());
    EXPECT_EQ(LSDBSubject(c.network, c.asn, c.domain, c.protocol, c.process_id, c.address_family, c.area),
              "lantix.lsdb." + suffix);
    EXPECT_EQ(AdjacencySubject(c.network, c.asn, c.domain, c.protocol, c.process_id, c.address_family, c.area),
              "lantix.adjacency." + suffix);
    ExpectPublishable(topo);
    // Whatever the names, every part stays in its place: the AS is the fourth
    // token and the area part the seventh.
    auto tokens = SplitDots(topo);
    ASSERT_GE(tokens.size(), 7u);
    EXPECT_EQ(tokens[3], std::to_string(c.asn));
    // rfind returns the last occurrence, so 0 means that the token starts with "area-" and does
    // not repeat it later.
    EXPECT_EQ(tokens[6].rfind("area-", 0), 0u);
  }
}

// Only names that need no replacement can be recovered, since "_" does not tell which character it
// stood for. The family is passed empty and reads back as the "ipv4" the builder filled in.
TEST(AreaSubjects, NormalNamesReadBackExactly) {
  std::string s = LSDBSubject("core", 65000, "backbone", "ospfv3", "7", "", "0");
  Parsed p = ParseLikeEngine(s);
  EXPECT_EQ(p.network, "core");
  EXPECT_EQ(p.asn, "65000");
  EXPECT_EQ(p.domain, "backbone");
  EXPECT_EQ(p.protocol, "ospfv3");
  EXPECT_EQ(p.process_id, "7");
  EXPECT_EQ(p.address_family, "ipv4");
}

TEST(FeedSubjects, Forms) {
  using Builder = std::function<std::string()>;
  struct Case {
    // The builders differ in their parameters, so each row wraps its own call to give the loop one
    // signature.
    Builder build;
    std::string want;
  };
  const Case cases[] = {
      {[] { return BGPRIBSubject("core", 65000, "10.0.0.1"); }, "lantix.bgp.rib.core.65000.10.0.0.1"},
      {[] { return BGPPeerSubject("core", 65000, "10.0.0.1"); }, "lantix.bgp.peer.core.65000.10.0.0.1"},
      {[] { return BGPSyncSubject("default", 0, "192.0.2.7"); }, "lantix.bgp.sync.default.0.192.0.2.7"},
      {[] { return BGPStatsSubject("core", 65000, "10.0.0.1"); }, "lantix.bgp.stats.core.65000.10.0.0.1"},
      {[] { return EVPNRIBSubject("core", 4200000000u, "2001:db8::1"); }, "lantix.evpn.rib.core.4200000000.2001:db8::1"},
      {[] { return BGPLSRIBSubject("core", 65000, "10.0.0.1"); }, "lantix.bgpls.rib.core.65000.10.0.0.1"},
      {[] { return BGPRIBSubject("dc.east", 1, "10.0.0.1 >"); }, "lantix.bgp.rib.dc_east.1.10.0.0.1__"},
      {[] { return BGPRIBSubject("n", 1, ""); }, "lantix.bgp.rib.n.1._"},
      {[] { return MPLSTunnelDiffSubject("7f0c1d9e-0000-4000-8000-000000000001"); },
       "lantix.mpls.tunnel.diff.7f0c1d9e-0000-4000-8000-000000000001"},
      {[] { return MPLSL3VPNDiffSubject("net-1"); }, "lantix.mpls.l3vpn.diff.net-1"},
      {[] { return MPLSPWDiffSubject("net-1"); }, "lantix.mpls.pw.diff.net-1"},
      {[] { return EigrpNeighborDiffSubject("net-1"); }, "lantix.eigrp.neighbor.diff.net-1"},
      {[] { return L2DiffSubject("net-1"); }, "lantix.l2.diff.net-1"},
      {[] { return L2DiffSubject("a.b>"); }, "lantix.l2.diff.a_b_"},
      {[] { return MPLSPWDiffSubject(""); }, "lantix.mpls.pw.diff._"},
      {[] { return TrafficSubject("10.0.0.1"); }, "lantix.traffic.10.0.0.1"},
      {[] { return TrafficSubject("*"); }, "lantix.traffic._"},
      {[] { return LogsSubject("engine", "error"); }, "lantix.logs.engine.error"},
      {[] { return LogsSubject("snmp-poller", "warn"); }, "lantix.logs.snmp-poller.warn"},
      {[] { return LogsSubject("a.b", ""); }, "lantix.logs.a_b._"},
  };
  for (const auto& c : cases) {
    std::string got = c.build();
    EXPECT_EQ(got, c.want);
    ExpectPublishable(got);
  }
}

}  // namespace
}  // namespace lantix::bus
