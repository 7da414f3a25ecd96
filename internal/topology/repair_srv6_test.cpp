/*
 * Tests ResolveRepairSRv6 as a whole, through its result fields and, in places, its exact JSON
 * text. Square builds a small area whose plain bindings all resolve except those over its two
 * parallel links. Most cases then change one thing in a fresh copy, and Resolve encodes the events
 * to JSON and runs the resolver on them, so decoding is exercised too. The binding tables share
 * RunBindingCases, which expects an exact status, reason and SID for each case.
 */
#include "internal/topology/repair_srv6.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::topology {
namespace {

using bus::SRv6DeviceEvent;

// The area of all generated observations; an extra observation with another area ID must be
// ignored.
constexpr const char* kArea = "area-1";

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
Time At(std::string_view text) { return *ParseRFC3339(text); }

// A square a-b-c-d-a of point-to-point links, two parallel links b-d, and a collector
// x. Each router r advertises locator fc00:0:r::/48 with End SID fc00:0:r:: (End),
// one End.X SID per neighbour, and MSDs 41 = 4, 42 = 4, 44 = 4.
struct Area {
  store::TopologyGraph graph;
  std::map<std::string, SRv6DeviceEvent> srv6;  // device ID -> observation
  std::vector<SRv6Observation> extra;            // observations added as they are

  // Encodes the events afresh on each call, so changes made through Of count only if they come
  // before it. The extra records follow the generated ones, which makes an extra one for a device
  // already in srv6 the second, and thus the duplicate.
  std::vector<SRv6Observation> Observations() const {
    std::vector<SRv6Observation> out;
    for (const auto& [id, ev] : srv6) out.push_back({kArea, id, bus::EncodeJSON(ev), At("2026-03-14T09:00:00Z")});
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  // Uses at, so a mistyped device ID throws instead of quietly adding an empty event.
  SRv6DeviceEvent& Of(const std::string& id) { return srv6.at(id); }
};

// Router b gets "0000.0000.000b". The resolver matches End.X neighbors against this system ID, not
// against the device ID "b".
std::string SysID(char r) { return std::string("0000.0000.000") + r; }
std::string Locator(char r) { return std::string("fc00:0:") + r + "::/48"; }

// Leaves topology, algorithm, LAN and flags at their defaults, which the resolver accepts as a
// plain point-to-point SID; cases set these fields when they want a refusal.
bus::SRv6AdjacencyEvent EndX(std::string sid, uint16_t behavior, std::string neighbor) {
  bus::SRv6AdjacencyEvent adj;
  adj.SID = std::move(sid);
  adj.Behavior = behavior;
  adj.NeighborID = std::move(neighbor);
  return adj;
}

// Builds a new area each time, so that one case's changes cannot leak into the next.
Area Square() {
  Area a;
  for (char r : std::string("abcd")) {
    store::Device d;
    d.ID = std::string(1, r);
    d.SystemID = SysID(r);
    a.graph.Devices.push_back(d);

    SRv6DeviceEvent ev;
    // Algorithm 0 has to be listed here, or every binding on the router would stop at the
    // capability test. The value 128 beside it shows that further algorithms do no harm.
    ev.Capabilities = std::vector<bus::SRv6CapabilityEvent>{
        {"10.0.0.1", 0, std::vector<int>{0, 128}, std::map<std::string, uint8_t>{{"41", 4}, {"42", 4}, {"44", 4}}}};
    bus::SRv6LocatorEvent loc;
    loc.Prefix = Locator(r);
    loc.EndSIDs = std::vector<bus::SRv6SIDEvent>{{std::string("fc00:0:") + r + "::", 1, 0, std::nullopt}};
    ev.Locators = std::vector<bus::SRv6LocatorEvent>{loc};
    // The list must exist, even empty, because the link helper below dereferences it to append
    // SIDs.
    ev.Adjacencies = std::vector<bus::SRv6AdjacencyEvent>{};
    a.srv6[d.ID] = ev;
  }
  // The collector gets no SRv6 event. Since the resolver leaves collectors out, this does not make
  // the area incomplete.
  store::Device x;
  x.ID = "x";
  x.IsCollector = true;
  a.graph.Devices.push_back(x);

  // Adds one link record and an End.X SID at both ends. For link bc, router b advertises
  // fc00:0:b:e0c:: toward c, and c advertises fc00:0:c:e0b:: toward b, each within its own
  // locator.
  auto link = [&](std::string id, char from, char to) {
    store::Link l;
    l.ID = std::move(id);
    l.SourceDeviceID = std::string(1, from);
    l.DestDeviceID = std::string(1, to);
    l.LinkType = "point-to-point";
    l.State = "up";
    a.graph.Links.push_back(l);
    auto& fwd = *a.srv6[std::string(1, from)].Adjacencies;
    fwd.push_back(EndX(fmt::format("fc00:0:{}:e0{}::", from, to), 5, SysID(to)));
    auto& rev = *a.srv6[std::string(1, to)].Adjacencies;
    rev.push_back(EndX(fmt::format("fc00:0:{}:e0{}::", to, from), 5, SysID(from)));
  };
  link("ab", 'a', 'b');
  link("bc", 'b', 'c');
  link("cd", 'c', 'd');
  link("da", 'd', 'a');
  link("bd1", 'b', 'd');
  // This must stay the last link call: the lines below patch its two SIDs through back(). It is
  // stored from d to b, opposite to bd1, so the parallel pair also has mixed directions.
  link("bd2", 'd', 'b');
  // The parallel b-d links got End.X SIDs with the same text; give the second its own.
  (*a.srv6["b"].Adjacencies).back().SID = "fc00:0:b:e0d2::";
  (*a.srv6["d"].Adjacencies).back().SID = "fc00:0:d:e0b2::";
  return a;
}

// Sets the computed status, without which the resolver answers "not_applicable" and tests nothing
// else.
spf::RepairPath Path(std::string source, std::string destination, std::vector<spf::RepairSegment> segments) {
  spf::RepairPath p;
  p.Source = std::move(source);
  p.Destination = std::move(destination);
  p.Status = std::string(spf::kRepairComputed);
  p.Segments = std::move(segments);
  return p;
}

// Node segments need no link or target; the empty link ID is then left out of the JSON.
spf::RepairSegment NodeSeg(std::string node) { return {"node", std::move(node), "", ""}; }
// The node is the router that advertises the End.X SID and the target is the neighbor it leads to,
// so AdjSeg("c", "bc", "b") looks for a SID of c.
spf::RepairSegment AdjSeg(std::string node, std::string link, std::string target) {
  return {"adjacency", std::move(node), std::move(link), std::move(target)};
}

// The observations are kept in a local because the resolver takes a span of them. The result owns
// its strings and can be returned after they are gone.
RepairSRv6Resolution Resolve(const Area& a, const spf::RepairPath& p) {
  auto obs = a.Observations();
  return ResolveRepairSRv6(kArea, &a.graph, &p, obs);
}

// Covers the three ways to get no answer: a path that was not computed, no path and no graph. The
// expected text has no "destination" key, since that binding was never tried, but keeps both lists
// as empty arrays.
TEST(ResolveRepairSRv6, NotApplicable) {
  Area a = Square();
  auto obs = a.Observations();
  spf::RepairPath failed = Path("a", "c", {NodeSeg("b")});
  failed.Status = std::string(spf::kRepairNoPostFailurePath);
  spf::RepairPath ok = Path("a", "c", {NodeSeg("b")});
  for (auto r : {ResolveRepairSRv6(kArea, &a.graph, &failed, obs), ResolveRepairSRv6(kArea, &a.graph, nullptr, obs),
                 ResolveRepairSRv6(kArea, nullptr, &ok, obs)}) {
    EXPECT_EQ(bus::EncodeJSON(r), std::string(R"({"status":"not_applicable","mtid":0,"algorithm":0,"bindings":[],)"
                                              R"("msd_status":"not_evaluated","msd_checks":[],"note":")") +
                                      std::string(kRepairSRv6Note) + R"("})");
  }
}

// Follows a whole result with two segments. The source a needs H.Encaps 2 + 1 = 3, and b, which
// holds both segments, is checked twice, for Segments Left 2 and 1. The last behavior is 5, so no
// End Pop check appears.
TEST(ResolveRepairSRv6, ResolvedRepairWithMSDChecks) {
  Area a = Square();
  auto r = Resolve(a, Path("a", "d", {NodeSeg("b"), AdjSeg("b", "bc", "c")}));
  EXPECT_EQ(bus::EncodeJSON(r),
            std::string(R"({"status":"resolved","mtid":0,"algorithm":0,"bindings":[)"
                        R"({"kind":"node","node_id":"b","status":"resolved","sid":"fc00:0:b::","behavior":1,)"
                        R"("locator":"fc00:0:b::/48","observed_at":"2026-03-14T09:00:00Z"},)"
                        R"({"kind":"adjacency","node_id":"b","link_id":"bc","status":"resolved","sid":"fc00:0:b:e0c::",)"
                        R"("behavior":5,"locator":"fc00:0:b::/48","observed_at":"2026-03-14T09:00:00Z"}],)"
                        R"("destination":{"kind":"node","node_id":"d","status":"resolved","sid":"fc00:0:d::",)"
                        R"("behavior":1,"locator":"fc00:0:d::/48","observed_at":"2026-03-14T09:00:00Z"},)"
                        R"("msd_status":"node_limits_match_minimum","msd_checks":[)"
                        R"({"node_id":"a","type":"44","required":3,"advertised":4,"status":"within_node_msd"},)"
                        R"({"node_id":"b","type":"41","required":2,"advertised":4,"status":"within_node_msd"},)"
                        R"({"node_id":"b","type":"41","required":1,"advertised":4,"status":"within_node_msd"}],)"
                        R"("note":")") +
                std::string(kRepairSRv6Note) + R"("})");
}

// Gives c, the last repair node, behavior 2. That adds the check 42@c:3, two segments plus the
// destination, after the usual ones. The destination d never gets a check of its own.
TEST(ResolveRepairSRv6, PSPFlavourAddsEndPopCheck) {
  Area a = Square();
  (*a.Of("c").Locators)[0].EndSIDs->at(0).Behavior = 2;
  auto r = Resolve(a, Path("a", "d", {NodeSeg("b"), NodeSeg("c")}));
  ASSERT_EQ(r.Status, "resolved");
  std::vector<std::string> checks;
  for (const auto& c : r.MSDChecks) checks.push_back(fmt::format("{}@{}:{}", c.Type, c.NodeID, c.Required));
  EXPECT_EQ(checks, (std::vector<std::string>{"44@a:3", "41@b:2", "41@c:1", "42@c:3"}));
}

// Each path has the single segment b, so the source needs H.Encaps 2 and b needs Segments Left 1.
// The cases vary what the nodes advertise and look at the source's check and at the summary.
TEST(ResolveRepairSRv6, MSDOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Area&)> change;
    const char* source;
    const char* msd_status;
    const char* source_check_status;
    const char* source_check_reason;
  } cases[] = {
      {"every limit met", [](Area&) {}, "a", "node_limits_match_minimum", "within_node_msd", ""},
      {"source below the minimum",
       [](Area& a) { (*a.Of("a").Capabilities)[0].MSDs = std::map<std::string, uint8_t>{{"41", 4}, {"44", 1}}; },
       "a", "exceeds_node_msd", "exceeds_node_msd", "Minimum model exceeds this node advertisement; link override is unknown"},
      {"source without H.Encaps MSD",
       [](Area& a) { (*a.Of("a").Capabilities)[0].MSDs = std::map<std::string, uint8_t>{{"41", 4}}; },
       "a", "unknown", "unknown", "Node MSD missing or conflicting; link-level absence is not established"},
      {"two capabilities disagree",
       [](Area& a) {
         // The copy still lists algorithm 0, so the node binds as before and only the MSD values 4
         // and 9 disagree. Even though both meet the minimum of 2, the outcome is unknown.
         auto cap = (*a.Of("a").Capabilities)[0];
         cap.MSDs = std::map<std::string, uint8_t>{{"44", 9}};
         a.Of("a").Capabilities->push_back(cap);
       },
       "a", "unknown", "unknown", "Node MSD missing or conflicting; link-level absence is not established"},
      {"source is the collector, without observation",
       [](Area&) {}, "x", "unknown", "unknown", "Node capability observation missing or conflicting"},
      {"exceeding stays once an unknown follows",
       [](Area& a) {
         (*a.Of("a").Capabilities)[0].MSDs = std::map<std::string, uint8_t>{{"44", 1}};
         (*a.Of("b").Capabilities)[0].MSDs = std::map<std::string, uint8_t>{};
       },
       "a", "exceeds_node_msd", "exceeds_node_msd", "Minimum model exceeds this node advertisement; link override is unknown"},
  };
  // In the collector case the path still resolves because the source itself is never bound; only
  // its MSD check lacks an observation. In the last case a exceeds its limit and b is unknown, and
  // the summary must keep the former.
  for (const auto& c : cases) {
    Area a = Square();
    c.change(a);
    auto r = Resolve(a, Path(c.source, "d", {NodeSeg("b")}));
    // An unresolved path would skip the MSD checks, so the remaining expectations make sense only
    // after this one.
    ASSERT_EQ(r.Status, "resolved") << c.name;
    EXPECT_EQ(r.MSDStatus, c.msd_status) << c.name;
    // One check for the source and one for b. Its End SID has behavior 1, so there is no End Pop
    // check.
    ASSERT_EQ(r.MSDChecks.size(), 2u) << c.name;
    EXPECT_EQ(r.MSDChecks[0].Type, "44");
    EXPECT_EQ(r.MSDChecks[0].Status, c.source_check_status) << c.name;
    EXPECT_EQ(r.MSDChecks[0].Reason, c.source_check_reason) << c.name;
  }
  // The last value found is kept when two capabilities disagree.
  Area a = Square();
  auto cap = (*a.Of("a").Capabilities)[0];
  cap.MSDs = std::map<std::string, uint8_t>{{"44", 9}};
  a.Of("a").Capabilities->push_back(cap);
  auto r = Resolve(a, Path("a", "d", {NodeSeg("b")}));
  EXPECT_EQ(r.MSDChecks[0].Advertised, std::optional<uint8_t>(9));
}

// With no segments there is nothing to compare, so the check list stays empty; the destination is
// still bound and has to resolve first.
TEST(ResolveRepairSRv6, NoSegmentsAndResolvedDestination) {
  Area a = Square();
  auto r = Resolve(a, Path("a", "c", {}));
  EXPECT_EQ(r.Status, "resolved");
  EXPECT_EQ(r.MSDStatus, "no_additional_segments");
  EXPECT_TRUE(r.MSDChecks.empty());
  ASSERT_TRUE(r.Destination);
  EXPECT_EQ(r.Destination->SID, "fc00:0:c::");
}

// One bad or absent observation must block the whole area, with a different reason at the node
// concerned than elsewhere. The path binds b and the destination d, so both views show in one
// result.
TEST(ResolveRepairSRv6, AreaObservationProblems) {
  const char* incomplete = "Area observations incomplete; unique ownership cannot be established";
  const char* missing = "SRv6 observation missing or invalid";
  struct Case {
    const char* name;
    std::function<void(Area&)> change;
    const char* b_reason;  // binding of node b
    const char* d_reason;  // the destination d
  } cases[] = {
      {"a device without observation", [](Area& a) { a.srv6.erase("c"); }, incomplete, incomplete},
      {"the bound node without observation", [](Area& a) { a.srv6.erase("b"); }, missing, incomplete},
      {"an observation with invalid advertisements", [](Area& a) { a.Of("b").InvalidAdvertisements = 2; }, missing,
       incomplete},
      {"an undecodable observation",
       [](Area& a) {
         // The valid event is removed first. Had it stayed, b would still have an accepted
         // observation, and its reason would be the incomplete area instead of the missing
         // observation.
         a.srv6.erase("b");
         a.extra.push_back({kArea, "b", "{not json", At("2026-03-14T09:00:00Z")});
       },
       missing, incomplete},
      {"a null observation",
       [](Area& a) {
         // JSON null is caught before decoding but has to end in the same reasons as text that
         // cannot be decoded.
         a.srv6.erase("b");
         a.extra.push_back({kArea, "b", "null", At("2026-03-14T09:00:00Z")});
       },
       missing, incomplete},
      {"a second observation of one device",
       [](Area& a) { a.extra.push_back({kArea, "c", bus::EncodeJSON(a.Of("c")), At("2026-03-14T10:00:00Z")}); },
       incomplete, incomplete},
  };
  // In the duplicate case the second record of c has the same content and a later time; neither
  // makes it acceptable.
  for (const auto& c : cases) {
    Area a = Square();
    c.change(a);
    auto r = Resolve(a, Path("a", "d", {NodeSeg("b")}));
    EXPECT_EQ(r.Status, "unresolved") << c.name;
    ASSERT_EQ(r.Bindings.size(), 1u);
    EXPECT_EQ(r.Bindings[0].Status, "unknown") << c.name;
    EXPECT_EQ(r.Bindings[0].Reason, c.b_reason) << c.name;
    // The binding carries a time only if the node's own observation was accepted, which is exactly
    // when its reason is the incomplete area.
    EXPECT_EQ(r.Bindings[0].ObservedAt.has_value(), std::string(c.b_reason) == incomplete) << c.name;
    EXPECT_EQ(r.Destination->Reason, c.d_reason) << c.name;
    // Unresolved bindings must leave the MSD part untouched rather than half evaluated.
    EXPECT_EQ(r.MSDStatus, "not_evaluated") << c.name;
    EXPECT_TRUE(r.MSDChecks.empty()) << c.name;
  }
  // Observations of other areas, of unknown devices and of the collector are ignored.
  Area a = Square();
  // Each of the three records holds broken JSON, so the area would become incomplete if the
  // resolver decoded it before checking its area and device.
  a.extra.push_back({"area-2", "b", "{", At("2026-03-14T09:00:00Z")});
  a.extra.push_back({kArea, "zz", "{", At("2026-03-14T09:00:00Z")});
  a.extra.push_back({kArea, "x", "{", At("2026-03-14T09:00:00Z")});
  EXPECT_EQ(Resolve(a, Path("a", "d", {NodeSeg("b")})).Status, "resolved");

  // Without an observation the binding's time is the zero time.
  Area none = Square();
  // The binding itself has no time here; the zero time appears only when it is written as JSON.
  none.srv6.erase("b");
  auto r = Resolve(none, Path("a", "d", {NodeSeg("b")}));
  EXPECT_EQ(bus::EncodeJSON(r.Bindings[0]),
            R"({"kind":"node","node_id":"b","status":"unknown","reason":"SRv6 observation missing or invalid",)"
            R"("observed_at":"0001-01-01T00:00:00Z"})");
}

// One row of the binding tables: a change to a fresh Square, the segment to bind and the expected
// outcome. The reason is empty for a resolved row, and the SID is empty for the others.
struct BindingCase {
  const char* name;
  std::function<void(Area&)> change;
  spf::RepairSegment segment;
  const char* status;
  const char* reason;
  const char* sid;
};

// Binds the row's segment on a path from a to d. The result also depends on the destination, so a
// row that expects "resolved" must leave the End SID of d bindable.
void RunBindingCases(std::span<const BindingCase> cases) {
  for (const auto& c : cases) {
    Area a = Square();
    c.change(a);
    auto r = Resolve(a, Path("a", "d", {c.segment}));
    ASSERT_EQ(r.Bindings.size(), 1u) << c.name;
    const auto& b = r.Bindings[0];
    EXPECT_EQ(b.Status, c.status) << c.name;
    EXPECT_EQ(b.Reason, c.reason) << c.name;
    EXPECT_EQ(b.SID, c.sid) << c.name;
    // An ambiguous binding makes the whole result unresolved, just like an unknown one.
    EXPECT_EQ(r.Status, std::string(c.status) == "resolved" ? "resolved" : "unresolved") << c.name;
  }
}

// Gives the router's first locator, the one made by Square. The reference does not survive an
// insertion that makes the Locators vector reallocate.
bus::SRv6LocatorEvent& LocatorOf(Area& a, const std::string& id) { return (*a.Of(id).Locators)[0]; }

// Rows follow the order of the resolver's tests roughly, from capability to stub networks. Those
// for another topology or algorithm expect the starting reason, because such locators are skipped
// without recording one of their own.
TEST(ResolveRepairSRv6, NodeSegmentBindings) {
  const char* no_end = "No matching End SID in MTID 0 / algorithm 0";
  const BindingCase cases[] = {
      {"clean", [](Area&) {}, NodeSeg("b"), "resolved", "", "fc00:0:b::"},
      {"SID text is made canonical",
       [](Area& a) { LocatorOf(a, "b").EndSIDs->at(0).SID = "FC00:0:B:0:0:0:0:0"; }, NodeSeg("b"), "resolved", "",
       "fc00:0:b::"},
      {"two End SIDs with behaviors 1 and 2",
       [](Area& a) { LocatorOf(a, "b").EndSIDs->push_back({"fc00:0:b:1::", 2, 0, std::nullopt}); }, NodeSeg("b"),
       "ambiguous", "Multiple matching SID advertisements; no arbitrary selection", ""},
      {"one SID listed twice with one behavior folds",
       [](Area& a) { LocatorOf(a, "b").EndSIDs->push_back(LocatorOf(a, "b").EndSIDs->at(0)); }, NodeSeg("b"),
       "resolved", "", "fc00:0:b::"},
      {"one SID with behaviors 1 and 2",
       [](Area& a) { LocatorOf(a, "b").EndSIDs->push_back({"fc00:0:b::", 2, 0, std::nullopt}); }, NodeSeg("b"),
       "unknown", "Conflicting SID endpoint advertisements", ""},
      {"no capability", [](Area& a) { a.Of("b").Capabilities->clear(); }, NodeSeg("b"), "unknown",
       "Algorithm 0 support not consistently advertised", ""},
      {"a capability without algorithm 0",
       [](Area& a) {
         // The first capability still lists algorithm 0; one that does not is enough to refuse the
         // node.
         a.Of("b").Capabilities->push_back({"10.0.0.2", 0, std::vector<int>{128}, std::nullopt});
       },
       NodeSeg("b"), "unknown", "Algorithm 0 support not consistently advertised", ""},
      {"locator of another topology is dropped silently", [](Area& a) { LocatorOf(a, "b").MTID = 2; }, NodeSeg("b"),
       "unknown", no_end, ""},
      {"locator of another algorithm is dropped silently", [](Area& a) { LocatorOf(a, "b").Algorithm = 128; },
       NodeSeg("b"), "unknown", no_end, ""},
      {"SID outside its locator", [](Area& a) { LocatorOf(a, "b").EndSIDs->at(0).SID = "fc00:0:99::"; },
       NodeSeg("b"), "unknown", "Invalid SID or locator containment", ""},
      {"link-local SID",
       [](Area& a) {
         // The locator is changed along with the SID, so that containment holds and only the
         // global unicast test can fail.
         LocatorOf(a, "b").Prefix = "fe80::/10";
         LocatorOf(a, "b").EndSIDs->at(0).SID = "fe80::b";
       },
       NodeSeg("b"), "unknown", "Invalid SID or locator containment", ""},
      {"unparsable locator", [](Area& a) { LocatorOf(a, "b").Prefix = "fc00:0:b::"; }, NodeSeg("b"), "unknown",
       "Invalid SID or locator containment", ""},
      {"leaked locator (D)", [](Area& a) { LocatorOf(a, "b").Flags = 0x80; }, NodeSeg("b"), "unknown",
       "Leaked or external locator is outside the single-area model", ""},
      {"external locator (X)", [](Area& a) { LocatorOf(a, "b").PrefixFlags = 0x80; }, NodeSeg("b"), "unknown",
       "Leaked or external locator is outside the single-area model", ""},
      {"re-advertised locator (R)", [](Area& a) { LocatorOf(a, "b").PrefixFlags = 0x40; }, NodeSeg("b"), "unknown",
       "Leaked or external locator is outside the single-area model", ""},
      {"anycast locator (A)", [](Area& a) { LocatorOf(a, "b").PrefixFlags = 0x08; }, NodeSeg("b"), "unknown",
       "Anycast locator cannot identify one node", ""},
      {"behavior outside End and PSP", [](Area& a) { LocatorOf(a, "b").EndSIDs->at(0).Behavior = 48; }, NodeSeg("b"),
       "unknown", "Endpoint behavior is outside the End/End.X and PSP model", ""},
      {"the same End SID advertised by another node",
       [](Area& a) { LocatorOf(a, "c").EndSIDs->push_back({"fc00:0:b::", 1, 0, std::nullopt}); }, NodeSeg("b"),
       "unknown", "Conflicting SID endpoint advertisements", ""},
      {"the node's own End.X SID equal to its End SID",
       [](Area& a) { a.Of("b").Adjacencies->at(0).SID = "fc00:0:b::"; }, NodeSeg("b"), "unknown",
       "Conflicting SID endpoint advertisements", ""},
      {"another node's locator covers the SID",
       [](Area& a) {
         // The prefix fc00::/32 of router c contains fc00:0:b::, so c could also claim the SID.
         // Its End SID list is left empty to make sure that the overlap, not a repeated SID, is
         // what gets reported.
         bus::SRv6LocatorEvent wide;
         wide.Prefix = "fc00::/32";
         wide.EndSIDs = std::vector<bus::SRv6SIDEvent>{};
         a.Of("c").Locators->push_back(wide);
       },
       NodeSeg("b"), "unknown", "Overlapping or anycast locator makes SID ownership ambiguous", ""},
      {"another node's stub equal to the locator",
       [](Area& a) { a.graph.StubNetworks.push_back({.Network = "fc00:0:b::/48", .DeviceID = "c"}); }, NodeSeg("b"),
       "unknown", "Observed prefix may override locator forwarding", ""},
      {"the node's own stub of the locator's length",
       [](Area& a) { a.graph.StubNetworks.push_back({.Network = "fc00:0:b::/48", .DeviceID = "b"}); }, NodeSeg("b"),
       "resolved", "", "fc00:0:b::"},
      {"the node's own longer stub over the SID",
       [](Area& a) { a.graph.StubNetworks.push_back({.Network = "fc00:0:b::/64", .DeviceID = "b"}); }, NodeSeg("b"),
       "unknown", "Observed prefix may override locator forwarding", ""},
      {"a shorter stub does not override",
       [](Area& a) { a.graph.StubNetworks.push_back({.Network = "fc00::/16", .DeviceID = "c"}); }, NodeSeg("b"),
       "resolved", "", "fc00:0:b::"},
      {"the last failed test gives the reason",
       [](Area& a) {
         // Sets up two candidates that fail differently. The copy is taken before the behavior is
         // changed, and its SID is moved along with its prefix to stay inside it.
         bus::SRv6LocatorEvent leaked = LocatorOf(a, "b");
         leaked.Prefix = "fc00:0:bb::/48";
         leaked.Flags = 0x80;
         leaked.EndSIDs->at(0).SID = "fc00:0:bb::";
         LocatorOf(a, "b").EndSIDs->at(0).Behavior = 48;
         // Appended after the first locator, so it is tried last and its reason replaces the one
         // about the behavior.
         a.Of("b").Locators->push_back(leaked);
       },
       NodeSeg("b"), "unknown", "Leaked or external locator is outside the single-area model", ""},
  };
  RunBindingCases(cases);
}

// The first group of rows fails on the link or the target before a SID is looked at, and the later
// rows fail on the SIDs themselves. Square's link records have one direction only, so the first
// row also proves that the reverse one is accepted.
TEST(ResolveRepairSRv6, AdjacencySegmentBindings) {
  const char* circuit = "Parallel or unidentified circuit: advertised interface ID is not an SNMP ifIndex";
  // Throws on an unknown ID so that a mistyped row cannot pass by changing nothing. The rows
  // capture it by reference, which works because they run before this test returns.
  auto link = [](Area& a, const std::string& id) -> store::Link& {
    for (auto& l : a.graph.Links) {
      if (l.ID == id) return l;
    }
    throw std::logic_error("no link " + id);
  };
  const BindingCase cases[] = {
      {"clean, link stored in the other direction", [](Area&) {}, AdjSeg("c", "bc", "b"), "resolved", "",
       "fc00:0:c:e0b::"},
      {"one of two parallel links", [](Area&) {}, AdjSeg("b", "bd1", "d"), "unknown", circuit, ""},
      {"link down", [&](Area& a) { link(a, "bc").State = "down"; }, AdjSeg("b", "bc", "c"), "unknown", circuit, ""},
      {"transit link", [&](Area& a) { link(a, "bc").LinkType = "transit"; }, AdjSeg("b", "bc", "c"), "unknown", circuit,
       ""},
      {"segment link ID is not the link between them", [](Area&) {}, AdjSeg("b", "cd", "c"), "unknown", circuit, ""},
      {"target without system ID", [](Area& a) { a.graph.Devices[2].SystemID.clear(); }, AdjSeg("b", "bc", "c"),
       "unknown", circuit, ""},
      {"target is the collector", [](Area& a) {
         // The link alone would be usable, being up, point-to-point and the only one between b and
         // x. The row fails because collectors are not among the resolver's devices.
         store::Link l;
         l.ID = "bx";
         l.SourceDeviceID = "b";
         l.DestDeviceID = "x";
         l.LinkType = "point-to-point";
         l.State = "up";
         a.graph.Links.push_back(l);
       },
       AdjSeg("b", "bx", "x"), "unknown", circuit, ""},
      {"no End.X SID toward the target",
       [](Area& a) {
         // No neighbor matches any more, so the loop records nothing and the starting reason
         // remains.
         for (auto& adj : *a.Of("b").Adjacencies) adj.NeighborID = "0000.0000.00ff";
       },
       AdjSeg("b", "bc", "c"), "unknown", "No matching point-to-point End.X SID", ""},
      {"End.X SID of another topology",
       [](Area& a) {
         // Another topology is passed over without a reason of its own, as with locators.
         for (auto& adj : *a.Of("b").Adjacencies) adj.MTID = 2;
       },
       AdjSeg("b", "bc", "c"), "unknown", "No matching point-to-point End.X SID", ""},
      {"LAN End.X SID",
       [](Area& a) {
         // Unlike a foreign topology, the LAN mark on a SID toward the right neighbor is recorded
         // as the reason.
         for (auto& adj : *a.Of("b").Adjacencies) adj.LAN = true;
       },
       AdjSeg("b", "bc", "c"), "unknown", "LAN or adjacency-set SID cannot identify this circuit", ""},
      {"adjacency-set End.X SID",
       [](Area& a) {
         for (auto& adj : *a.Of("b").Adjacencies) adj.Flags = 0x40;
       },
       AdjSeg("b", "bc", "c"), "unknown", "LAN or adjacency-set SID cannot identify this circuit", ""},
      {"End.X SID outside every locator",
       [](Area& a) {
         // No locator contains the address, so Offer is never called and the reason stays "no
         // matching SID". A node segment in the same position reports invalid containment, because
         // its SID comes nested in a locator.
         for (auto& adj : *a.Of("b").Adjacencies) adj.SID = "fc00:0:99::";
       },
       AdjSeg("b", "bc", "c"), "unknown", "No matching point-to-point End.X SID", ""},
      {"End behavior on an adjacency",
       [](Area& a) {
         // Behavior 1 is accepted for node segments only. All SIDs of b are changed, but only the
         // one toward c reaches the test.
         for (auto& adj : *a.Of("b").Adjacencies) adj.Behavior = 1;
       },
       AdjSeg("b", "bc", "c"), "unknown", "Endpoint behavior is outside the End/End.X and PSP model", ""},
      {"two End.X SIDs toward the target",
       [](Area& a) { a.Of("b").Adjacencies->push_back(EndX("fc00:0:b:e0c1::", 6, SysID('c'))); },
       AdjSeg("b", "bc", "c"), "ambiguous", "Multiple matching SID advertisements; no arbitrary selection", ""},
      {"the End.X SID also advertised by another node",
       [](Area& a) { a.Of("c").Adjacencies->push_back(EndX("fc00:0:b:e0c::", 5, SysID('d'))); },
       AdjSeg("b", "bc", "c"), "unknown", "Conflicting SID endpoint advertisements", ""},
      {"the End.X SID equal to an End SID of the node",
       [](Area& a) { LocatorOf(a, "b").EndSIDs->push_back({"fc00:0:b:e0c::", 1, 0, std::nullopt}); },
       AdjSeg("b", "bc", "c"), "unknown", "Conflicting SID endpoint advertisements", ""},
  };
  RunBindingCases(cases);
}

// Each parallel link has its own End.X SID, yet the circuit cannot be told apart.
TEST(ResolveRepairSRv6, ParallelLinksWithTheirOwnEndXSIDs) {
  // Both b-d links have distinct End.X SIDs toward the same neighbor, but the count of links is
  // tested before any SID is read, so the reason is the circuit and not multiple SIDs.
  Area a = Square();
  auto r = Resolve(a, Path("a", "c", {AdjSeg("d", "bd2", "b")}));
  ASSERT_EQ(r.Bindings.size(), 1u);
  EXPECT_EQ(r.Bindings[0].Reason, "Parallel or unidentified circuit: advertised interface ID is not an SNMP ifIndex");
  // The link ID is copied from the segment before the tests, so it is present in a failed binding
  // too.
  EXPECT_EQ(r.Bindings[0].LinkID, "bd2");
  EXPECT_EQ(r.Status, "unresolved");
  EXPECT_EQ(r.MSDStatus, "not_evaluated");
}

}  // namespace
}  // namespace lantix::topology
