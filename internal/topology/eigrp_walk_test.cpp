/*
 * Runs the EIGRP walk against an in-memory route history and checks where it stops, which route
 * each router used and which equal-cost alternatives it found. A walk test fills a Fixture with
 * routes or errors per device, hands its Provider() to the walk and compares the returned hops,
 * devices and ending with expected lists. The Fixture also logs the reads with their alternate
 * flag, so a test can show what was not read, such as any device after a bad destination. The
 * provider refers back to its Fixture, which must stay alive and in place during the walk. The
 * last test fixes the JSON form.
 */
#include "internal/topology/eigrp_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/errors.h"

namespace lantix::topology {
namespace {

using store::EigrpAltNextHop;
using store::EigrpRoute;
using Strings = std::vector<std::string>;

// A route of the default VRF with one successor, forwarding to `next` ("" for none).
EigrpRoute Via(std::string prefix, std::string next, std::string vrf = "") {
  // The family follows from a colon in the prefix, so it must be worked out before the prefix is
  // moved into the route below.
  EigrpRoute r;
  r.AddressFamily = prefix.find(':') == std::string::npos ? "ipv4" : "ipv6";
  r.ASNumber = 100;
  r.VRFName = std::move(vrf);
  r.DestPrefix = std::move(prefix);
  r.NextHop = "192.0.2.1";
  // With an empty `next` the device stays unset while NextHop keeps its address. Such a route must
  // end the walk with "next_hop_unknown": an address alone does not name a router to move to.
  if (!next.empty()) r.NextHopDeviceID = std::move(next);
  r.RouteOrigin = "internal";
  r.Successors = 1;
  return r;
}

// Builds on Via with no next device and clears the next-hop address too, leaving the origin as the
// sign of delivery. The default origin has a capital C, so most delivered cases also exercise the
// case-insensitive match.
EigrpRoute Connected(std::string prefix, std::string origin = "Connected") {
  EigrpRoute r = Via(std::move(prefix), "");
  r.NextHop.clear();
  r.RouteOrigin = std::move(origin);
  return r;
}

// Takes and returns the route by value, as the two helpers below do, so that calls nest:
// NotInstalled(WithAlts(Via(...), {...})).
EigrpRoute WithAlts(EigrpRoute r, std::vector<EigrpAltNextHop> alts) {
  r.AltNextHops = std::move(alts);
  return r;
}

// Leaves the next-hop device in place. If the walk wrongly used such a route, the device it names
// would show up in Devices.
EigrpRoute NoSuccessor(EigrpRoute r) {
  r.Successors = 0;
  return r;
}

// Keeps the route's own next-hop device, so a test can tell it from the routing table's primary
// next hop: with "x" on the route and "c" first in the table, the walk must go to "c".
EigrpRoute NotInstalled(EigrpRoute r) {
  r.Installed = false;
  return r;
}

// An in-memory route history: a device's routes, or the error reading them gives.
// Devices it does not know have no routes, as in a live read.
struct Fixture {
  // A device may be in both maps; its error then wins over its routes, which lets a test break one
  // router of a working fixture by adding an error alone.
  std::map<std::string, std::vector<EigrpRoute>> routes;
  std::map<std::string, Error> errors;
  // Reads in call order as (device, alternate). A read that fails is logged too, because the entry
  // is added before the error lookup.
  std::vector<std::pair<std::string, bool>> calls;

  // The lambda captures `this`, so it must not outlive the Fixture, and a Fixture that is moved or
  // copied needs a new provider. The tests call Provider() on the Fixture in its final place,
  // inside the call to the walk.
  EigrpRouteProvider Provider() {
    return [this](const std::string& device, bool alternate) -> Result<std::vector<EigrpRoute>> {
      calls.emplace_back(device, alternate);
      if (auto it = errors.find(device); it != errors.end()) return Fail(it->second);
      auto it = routes.find(device);
      if (it == routes.end()) return std::vector<EigrpRoute>{};
      // Works on a copy and stamps it with the device that was asked for, so test data need not
      // repeat the ID. The JSON test relies on the stamp when it expects "a" as the route's
      // device_id.
      auto out = it->second;
      for (auto& r : out) r.DeviceID = device;
      return out;
    };
  }
};

// Wrapped on purpose: the walk has to recognise the sentinel through added context. The "source
// not covered" case passes it bare, so both forms are tested.
Error NotCovered() { return Wrap(store::ErrEigrpHistoryNotCovered(), "resolve EIGRP routes of b"); }

// One entry per hop; the last is "" when the walk had nowhere to go, and names the unvisited
// router when a loop or the hop budget stopped it.
Strings NextDevices(const EigrpObservedPath& path) {
  Strings out;
  for (const auto& h : path.Hops) out.push_back(h.NextDeviceID);
  return out;
}

// Reduces each hop to the prefix of the route it used, which shows the route choice without
// comparing whole routes. "-" keeps a hop without a route distinct from a missing hop.
Strings HopPrefixes(const EigrpObservedPath& path) {
  Strings out;
  for (const auto& h : path.Hops) out.push_back(h.Route ? h.Route->DestPrefix : "-");
  return out;
}

// Each row starts at "a" and covers one ending or one rule of route choice. Rows are filled by
// position, so a new field must go at the end with a default, or all rows need changing.
TEST(ChainEigrpPath, EndingsAndRouteChoice) {
  const std::string kDest = "10.1.2.3";
  struct Case {
    std::string name;
    Fixture fx;
    // Passed to the walk unchanged; "" has to act as "default".
    std::string vrf;
    std::string dest;
    int max_hops;
    std::string terminated;
    // One longer than the two lists below when the walk arrived at a router but made no hop for
    // it. With b not covered by history, devices are {a, b} while the only hop is a's, pointing to
    // b.
    Strings devices;
    Strings hop_prefixes;  // "-" for a hop without a route
    Strings next_devices;
    // True just where Err must be set. A device not covered by history ends the walk without
    // keeping the error, so those rows leave this false.
    bool keeps_error = false;
  };
  std::vector<Case> cases = {
      {"delivered over three routers",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.1.2.0/24", "c")}}, {"c", {Connected("10.1.2.0/24")}}}},
       "", kDest, 32, "delivered", {"a", "b", "c"}, {"10.1.0.0/16", "10.1.2.0/24", "10.1.2.0/24"}, {"b", "c", ""}},
      {"longest containing prefix wins, in any order",
       {.routes = {{"a", {Via("10.0.0.0/8", "x"), Via("10.1.2.0/24", "b"), Via("10.1.0.0/16", "y"), Via("10.1.3.0/24", "z")}},
                   {"b", {Connected("10.1.2.0/24")}}}},
       "", kDest, 32, "delivered", {"a", "b"}, {"10.1.2.0/24", "10.1.2.0/24"}, {"b", ""}},
      {"a more specific route without successors is passed over",
       {.routes = {{"a", {NoSuccessor(Via("10.1.2.0/24", "x")), Via("10.1.0.0/16", "b")}},
                   {"b", {Connected("10.1.0.0/16")}}}},
       "", kDest, 32, "delivered", {"a", "b"}, {"10.1.0.0/16", "10.1.0.0/16"}, {"b", ""}},
      {"a prefix destination is contained only by routes no longer than it",
       {.routes = {{"a", {Via("10.1.2.0/25", "x"), Via("10.1.0.0/16", "b")}}, {"b", {Connected("10.1.2.0/24")}}}},
       "", "10.1.2.0/24", 32, "delivered", {"a", "b"}, {"10.1.0.0/16", "10.1.2.0/24"}, {"b", ""}},
      {"IPv6 destination",
       {.routes = {{"a", {Via("10.0.0.0/8", "x"), Via("2001:db8::/32", "b")}}, {"b", {Connected("2001:db8:1::/48", "rconnected")}}}},
       "", "2001:db8:1::5", 32, "delivered", {"a", "b"}, {"2001:db8::/32", "2001:db8:1::/48"}, {"b", ""}},
      {"connected origin is matched case-insensitively at its start only",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Connected("10.1.2.0/24", "RConnected")}}}},
       "", kDest, 32, "delivered", {"a", "b"}, {"10.1.0.0/16", "10.1.2.0/24"}, {"b", ""}},
      {"an origin that merely mentions connected is not delivered",
       {.routes = {{"a", {Connected("10.1.2.0/24", "redistributed connected")}}}},
       "", kDest, 32, "next_hop_unknown", {"a"}, {"10.1.2.0/24"}, {""}},
      {"empty VRF is the default VRF, and so is a route without VRF",
       {.routes = {{"a", {Via("10.1.2.0/24", "x", "red"), Via("10.1.0.0/16", "b", "")}},
                   {"b", {Connected("10.1.2.0/24", "connected")}}}},
       "", kDest, 32, "delivered", {"a", "b"}, {"10.1.0.0/16", "10.1.2.0/24"}, {"b", ""}},
      {"explicit default VRF matches routes named default",
       {.routes = {{"a", {Via("10.1.0.0/16", "b", "default")}}, {"b", {Connected("10.1.2.0/24")}}}},
       "default", kDest, 32, "delivered", {"a", "b"}, {"10.1.0.0/16", "10.1.2.0/24"}, {"b", ""}},
      {"a source with routes of another VRF only has no route",
       {.routes = {{"a", {Via("10.0.0.0/8", "b", "red")}}, {"b", {Connected("10.1.0.0/16", "connected")}}}},
       "", kDest, 32, "no_route", {"a"}, {"-"}, {""}},
      {"a named VRF walk uses its own routes and stops where the VRF ends",
       {.routes = {{"a", {Via("10.1.2.0/24", "x"), Via("10.0.0.0/8", "b", "red")}},
                   {"b", {Connected("10.1.0.0/16", "connected"), Connected("10.1.0.0/16", "connected")}}}},
       "red", kDest, 32, "context_boundary", {"a", "b"}, {"10.0.0.0/8"}, {"b"}},
      {"not installed: the routing table's primary next hop is followed",
       {.routes = {{"a", {NotInstalled(WithAlts(Via("10.1.0.0/16", "x"), {{"192.0.2.7", "c"}, {"192.0.2.8", "d"}}))}},
                   {"c", {Connected("10.1.2.0/24")}}}},
       "", kDest, 32, "delivered", {"a", "c"}, {"10.1.0.0/16", "10.1.2.0/24"}, {"c", ""}},
      {"not installed and the routing table lists no next hop",
       {.routes = {{"a", {NotInstalled(WithAlts(Via("10.1.0.0/16", "x"), {}))}}}},
       "", kDest, 32, "next_hop_unknown", {"a"}, {"10.1.0.0/16"}, {""}},
      {"route without a next-hop device",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.1.0.0/16", "")}}}},
       "", kDest, 32, "next_hop_unknown", {"a", "b"}, {"10.1.0.0/16", "10.1.0.0/16"}, {"b", ""}},
      {"unknown source has no route",
       {}, "", kDest, 32, "no_route", {"a"}, {"-"}, {""}},
      {"later router with routes of the VRF, none containing",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("172.16.0.0/12", "c")}}}},
       "", kDest, 32, "no_route", {"a", "b"}, {"10.1.0.0/16", "-"}, {"b", ""}},
      {"containing routes, none with successors",
       {.routes = {{"a", {NoSuccessor(Via("10.1.0.0/16", "b")), Via("172.16.0.0/12", "c")}}}},
       "", kDest, 32, "route_unreachable", {"a"}, {"-"}, {""}},
      {"next router holds no routes of the VRF",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.0.0.0/8", "c", "red")}}}},
       "", kDest, 32, "context_boundary", {"a", "b"}, {"10.1.0.0/16"}, {"b"}},
      {"loop back to the source",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.1.0.0/16", "a")}}}},
       "", kDest, 32, "loop", {"a", "b"}, {"10.1.0.0/16", "10.1.0.0/16"}, {"b", "a"}},
      {"a router naming itself as next hop is a loop",
       {.routes = {{"a", {Via("10.1.0.0/16", "a")}}}},
       "", kDest, 32, "loop", {"a"}, {"10.1.0.0/16"}, {"a"}},
      {"hop budget stops before the next router",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.1.0.0/16", "c")}}, {"c", {Connected("10.1.2.0/24")}}}},
       "", kDest, 2, "max_hops", {"a", "b"}, {"10.1.0.0/16", "10.1.0.0/16"}, {"b", "c"}},
      {"a budget equal to the chain length delivers",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}, {"b", {Via("10.1.0.0/16", "c")}}, {"c", {Connected("10.1.2.0/24")}}}},
       "", kDest, 3, "delivered", {"a", "b", "c"}, {"10.1.0.0/16", "10.1.0.0/16", "10.1.2.0/24"}, {"b", "c", ""}},
      {"not covered by history",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}}, .errors = {{"b", NotCovered()}}},
       "", kDest, 32, "history_unavailable", {"a", "b"}, {"10.1.0.0/16"}, {"b"}},
      {"other read error",
       {.routes = {{"a", {Via("10.1.0.0/16", "b")}}}, .errors = {{"b", Error(Code::kUnavailable, "connection refused")}}},
       "", kDest, 32, "history_read_error", {"a", "b"}, {"10.1.0.0/16"}, {"b"}, true},
      {"source not covered", {.errors = {{"a", store::ErrEigrpHistoryNotCovered()}}},
       "", kDest, 32, "history_unavailable", {"a"}, {}, {}},
  };
  // Not const, because the provider writes to the row's call log while the walk runs.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = ChainEigrpPathCtxEvidenceProvider(c.vrf, "a", c.dest, c.fx.Provider(), c.max_hops);
    EXPECT_EQ(path.Terminated, c.terminated);
    EXPECT_EQ(path.Complete, c.terminated == "delivered");
    EXPECT_EQ(path.Devices, c.devices);
    EXPECT_EQ(HopPrefixes(path), c.hop_prefixes);
    EXPECT_EQ(NextDevices(path), c.next_devices);
    // Hops and Devices must line up from the start. The loop runs over Hops because Devices can
    // hold one more entry.
    for (size_t i = 0; i < path.Hops.size(); ++i) EXPECT_EQ(path.Hops[i].DeviceID, path.Devices[i]);
    EXPECT_EQ(path.Err.has_value(), c.keeps_error);
    if (c.keeps_error) {
      // The provider's error has to come back with its own code and message, not replaced by a
      // general one.
      EXPECT_EQ(path.Err->code(), Code::kUnavailable);
      EXPECT_EQ(path.Err->message(), "connection refused");
    }
    // Holds for delivered rows as well. The one with a second table entry lists c and d: c is the
    // main path, and d has no routes, so its alternative is dropped.
    EXPECT_TRUE(path.Variants.empty());
    // Only a delivered walk goes on to read alternatives.
    if (!path.Complete) {
      for (const auto& [device, alternate] : c.fx.calls) EXPECT_FALSE(alternate) << device;
    }
  }
}

// Forty routers form a chain in which each hands on to the next, longer than the default budget,
// so the walk can end only by running out of hops.
TEST(ChainEigrpPath, BudgetBelowOneMeansThirtyTwo) {
  Fixture fx;
  for (int i = 0; i < 40; ++i) fx.routes["r" + std::to_string(i)] = {Via("10.0.0.0/8", "r" + std::to_string(i + 1))};
  for (int budget : {0, -5}) {
    // The log is emptied per budget; otherwise the second round would count 64 reads.
    fx.calls.clear();
    auto path = ChainEigrpPathCtxEvidenceProvider("", "r0", "10.9.9.9", fx.Provider(), budget);
    EXPECT_EQ(path.Terminated, "max_hops");
    // The budget counts visited routers: r0 to r31 make 32. The last hop names r32, which is
    // neither listed as a device nor read.
    EXPECT_EQ(path.Devices.size(), 32u);
    EXPECT_EQ(path.Hops.back().NextDeviceID, "r32");
    EXPECT_EQ(fx.calls.size(), 32u);
  }
}

TEST(ChainEigrpPath, InvalidDestinationReadsNothing) {
  Fixture fx{.routes = {{"a", {Connected("10.0.0.0/8")}}}};
  // Covers the parser's edges: empty text, three octets, lengths above 32 and 128, a missing
  // length, a length with a leading zero, a zone and a leading space.
  for (std::string dest : {"", "not-an-address", "10.1.2", "10.1.2.3/33", "10.1.2.3/", "10.1.2.3/08", "fe80::1%eth0",
                           " 10.1.2.3", "2001:db8::/129"}) {
    SCOPED_TRACE(dest);
    auto path = ChainEigrpPathCtxEvidenceProvider("", "a", dest, fx.Provider(), 32);
    EXPECT_EQ(path.Terminated, "invalid_destination");
    EXPECT_FALSE(path.Complete);
    // Not even the source is listed, since the destination is checked before the walk arrives
    // anywhere.
    EXPECT_TRUE(path.Devices.empty());
    EXPECT_TRUE(path.Hops.empty());
  }
  // Checked once after the loop, as the log covers all the destinations above.
  EXPECT_TRUE(fx.calls.empty());
}

// Both arguments are checked before use. An empty source ends as "no_route" with no device listed,
// unlike an unknown source, which is listed and gets a hop without a route.
TEST(ChainEigrpPath, MissingSourceOrProvider) {
  Fixture fx{.routes = {{"a", {Connected("10.0.0.0/8")}}}};
  auto no_source = ChainEigrpPathCtxEvidenceProvider("", "", "10.1.1.1", fx.Provider(), 32);
  EXPECT_EQ(no_source.Terminated, "no_route");
  EXPECT_TRUE(no_source.Devices.empty());
  EXPECT_TRUE(fx.calls.empty());

  // Calling an empty std::function would throw std::bad_function_call. The walk has to turn this
  // into a read error with code kInternal instead.
  auto no_provider = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.1.1", EigrpRouteProvider{}, 32);
  EXPECT_EQ(no_provider.Terminated, "history_read_error");
  ASSERT_TRUE(no_provider.Err.has_value());
  EXPECT_EQ(no_provider.Err->code(), Code::kInternal);
}

// The match is on the start of the text: "Rconnected static" passes with its trailing words,
// "redistributed connected" fails because the word comes later, and "connect" is too short.
TEST(EigrpRouteConnected, Origins) {
  struct Case {
    std::string origin;
    bool connected;
  } cases[] = {{"Connected", true},       {"connected", true}, {"CONNECTED (redist)", true}, {"rconnected", true},
               {"Rconnected static", true}, {"redistributed connected", false}, {"internal", false}, {"", false},
               {"connect", false}};
  for (const auto& c : cases) {
    EigrpRoute r;
    r.RouteOrigin = c.origin;
    EXPECT_EQ(EigrpRouteConnected(r), c.connected) << c.origin;
  }
}

// a reaches t over b; the routing table of a also lists c, d, e, f and g, each of which
// reaches t in one hop.
Fixture WideFanOut() {
  Fixture fx;
  // Nine entries leave five candidates: b is the main next hop and is listed twice, c appears
  // again under a second address, and one entry names no device. Variants are therefore told apart
  // by device, not by address. With five candidates for four places, the limit takes effect at g.
  fx.routes["a"] = {WithAlts(Via("10.1.0.0/16", "b"), {{"192.0.2.2", "b"},
                                                       {"192.0.2.3", "c"},
                                                       {"192.0.2.22", "b"},
                                                       {"192.0.2.4", "d"},
                                                       {"192.0.2.33", "c"},
                                                       {"192.0.2.9", ""},
                                                       {"192.0.2.5", "e"},
                                                       {"192.0.2.6", "f"},
                                                       {"192.0.2.7", "g"}})};
  for (std::string d : {"b", "c", "d", "e", "f", "g"}) fx.routes[d] = {Via("10.1.2.0/24", "t")};
  fx.routes["t"] = {Connected("10.1.2.0/24")};
  return fx;
}

// Checks order, limit and contents of the variants, then the call log, to show that the search
// stops as soon as it has four.
TEST(ChainEigrpPath, VariantsAreDistinctAndAtMostFour) {
  Fixture fx = WideFanOut();
  auto path = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.2.3", fx.Provider(), 32);
  ASSERT_TRUE(path.Complete);
  EXPECT_EQ(path.Devices, (Strings{"a", "b", "t"}));
  ASSERT_EQ(path.Variants.size(), 4u);
  // Variants keep the order of the routing table, with the repeated c counted where it first
  // appears.
  const Strings expected_alt = {"c", "d", "e", "f"};
  for (size_t i = 0; i < 4; ++i) {
    const auto& v = path.Variants[i];
    EXPECT_EQ(v.DivergedAt, "a");
    EXPECT_EQ(v.Devices, (Strings{"a", expected_alt[i], "t"}));
    ASSERT_EQ(v.Hops.size(), 3u);
    EXPECT_EQ(v.Hops[0].DeviceID, "a");
    EXPECT_EQ(v.Hops[0].NextDeviceID, expected_alt[i]);
    // The first hop keeps a's route as the main walk chose it; only its next device differs
    // between the variants.
    EXPECT_EQ(v.Hops[0].Route->DestPrefix, "10.1.0.0/16");
    EXPECT_EQ(v.Hops[1].NextDeviceID, "t");
    EXPECT_EQ(v.Hops[2].NextDeviceID, "");
  }
  // The main path keeps its own next hop.
  EXPECT_EQ(path.Hops[0].NextDeviceID, "b");
  // Alternatives are read as such, and nothing is read beyond the fourth variant.
  for (const auto& [device, alternate] : fx.calls) {
    // g would also reach t, so its absence from the log shows that the limit ends the reading and
    // does not just trim the result.
    EXPECT_NE(device, "g");
    // t is left out of the flag check because the main walk reads it with alternate set to false.
    if (device == "c" || device == "d") {
      EXPECT_TRUE(alternate);
    }
  }
  // The main walk comes first and reads its routers in path order, before any alternative is
  // tried.
  EXPECT_EQ(fx.calls[0], std::make_pair(std::string("a"), false));
  EXPECT_EQ(fx.calls[1], std::make_pair(std::string("b"), false));
}

// Each row changes one thing in the same small network and states what becomes of the
// alternatives, and whether the delivered main path stays complete.
TEST(ChainEigrpPath, VariantOutcomes) {
  struct Case {
    std::string name;
    Fixture fx;
    int max_hops;
    bool complete;
    std::string terminated;
    std::vector<Strings> variant_devices;
    Strings diverged_at;
  };
  // The main path is a, b, t, and a's table offers c and d besides b. d also has a shorter route
  // to x, so reaching t over d shows that alternatives use the longest prefix too. Being a
  // function, it gives each row a fresh Fixture to alter.
  auto base = [] {
    Fixture fx;
    fx.routes["a"] = {WithAlts(Via("10.1.0.0/16", "b"), {{"192.0.2.2", "b"}, {"192.0.2.3", "c"}, {"192.0.2.4", "d"}})};
    fx.routes["b"] = {Via("10.1.2.0/24", "t")};
    fx.routes["c"] = {Via("10.1.2.0/24", "t")};
    fx.routes["d"] = {Via("10.1.0.0/16", "x"), Via("10.1.2.0/24", "t")};
    fx.routes["t"] = {Connected("10.1.2.0/24")};
    return fx;
  };
  std::vector<Case> cases;
  cases.push_back({"two alternatives", base(), 32, true, "delivered", {{"a", "c", "t"}, {"a", "d", "t"}}, {"a", "a"}});
  {
    Fixture fx = base();
    // A gap in the history costs only this alternative: the one over d is still found and the path
    // stays complete.
    fx.errors["c"] = NotCovered();
    cases.push_back({"an alternative without history coverage is dropped", std::move(fx), 32, true, "delivered",
                     {{"a", "d", "t"}}, {"a"}});
  }
  {
    Fixture fx = base();
    // The main walk has already delivered and c still reaches t, yet the result becomes incomplete
    // and holds no variants, not even the one over c.
    fx.errors["d"] = Error(Code::kInternal, "decode snapshot");
    cases.push_back({"a read error on an alternative spoils the path", std::move(fx), 32, false, "history_read_error",
                     {}, {}});
  }
  {
    Fixture fx = base();
    // c leads back to a, which the path already visited, and d holds no route containing 10.1.2.3.
    // Neither ending is an error, so the main path stays delivered.
    fx.routes["c"] = {Via("10.1.2.0/24", "a")};
    fx.routes["d"] = {Via("172.16.0.0/12", "t")};
    cases.push_back({"alternatives that loop or find no route are dropped", std::move(fx), 32, true, "delivered", {}, {}});
  }
  {
    Fixture fx = base();
    // The path a, c, e, t visits four routers against a budget of 3, while a, d, t fits exactly.
    // The routers before the divergence count towards the budget.
    fx.routes["c"] = {Via("10.1.2.0/24", "e")};
    fx.routes["e"] = {Via("10.1.2.0/24", "t")};
    cases.push_back({"an alternative longer than the budget is dropped", std::move(fx), 3, true, "delivered",
                     {{"a", "d", "t"}}, {"a"}});
  }
  {
    Fixture fx = base();
    // Moves the choice from a to b. The table entry for t is b's own next hop and gives no
    // variant; the one for c gives a, b, c, t, which leaves the main path at b.
    fx.routes["a"] = {Via("10.1.0.0/16", "b")};
    fx.routes["b"] = {WithAlts(Via("10.1.2.0/24", "t"), {{"192.0.2.20", "t"}, {"192.0.2.21", "c"}})};
    cases.push_back({"divergence at a later hop", std::move(fx), 32, true, "delivered", {{"a", "b", "c", "t"}}, {"b"}});
  }
  {
    Fixture fx = base();
    // t's route now names no device and its origin is "internal", so the main walk fails at its
    // last router. The alternatives over c and d would end there as well and must not be tried.
    fx.routes["t"] = {Via("10.1.2.0/24", "")};
    cases.push_back({"no variants after an undelivered walk", std::move(fx), 32, false, "next_hop_unknown", {}, {}});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.2.3", c.fx.Provider(), c.max_hops);
    EXPECT_EQ(path.Complete, c.complete);
    EXPECT_EQ(path.Terminated, c.terminated);
    // Err and its ending go together in both directions: no other ending may carry an error.
    EXPECT_EQ(path.Err.has_value(), c.terminated == "history_read_error");
    std::vector<Strings> devices;
    Strings diverged;
    for (const auto& v : path.Variants) {
      devices.push_back(v.Devices);
      diverged.push_back(v.DivergedAt);
      // Kept variants were delivered, so each of their routers has a hop; the extra device of a
      // broken-off walk cannot occur here.
      EXPECT_EQ(v.Hops.size(), v.Devices.size());
    }
    EXPECT_EQ(devices, c.variant_devices);
    EXPECT_EQ(diverged, c.diverged_at);
    // A read error is excluded because in this table it arises while an alternative is being read,
    // so its log rightly holds calls with the flag set.
    if (!c.complete && c.terminated != "history_read_error") {
      for (const auto& [device, alternate] : c.fx.calls) EXPECT_FALSE(alternate) << device;
    }
  }
}

// The divergence is at the second router, so the variant must begin with a copy of the main path's
// first hop and change the next device at b alone.
TEST(ChainEigrpPath, VariantHopsKeepTheMainPrefix) {
  Fixture fx;
  fx.routes["a"] = {Via("10.1.0.0/16", "b")};
  fx.routes["b"] = {WithAlts(Via("10.1.2.0/24", "t"), {{"192.0.2.21", "c"}})};
  fx.routes["c"] = {Via("10.1.2.0/24", "t")};
  fx.routes["t"] = {Connected("10.1.2.0/24")};
  auto path = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.2.3", fx.Provider(), 32);
  ASSERT_EQ(path.Variants.size(), 1u);
  const auto& v = path.Variants[0];
  ASSERT_EQ(v.Hops.size(), 4u);
  EXPECT_EQ(v.Hops[0].NextDeviceID, "b");
  EXPECT_EQ(v.Hops[1].DeviceID, "b");
  EXPECT_EQ(v.Hops[1].NextDeviceID, "c");
  EXPECT_EQ(v.Hops[2].DeviceID, "c");
  EXPECT_EQ(v.Hops[3].DeviceID, "t");
  EXPECT_EQ(path.Hops[1].NextDeviceID, "t");  // the main path is untouched
  // Devices already on the main path before the divergence are not read again.
  int reads_of_a = 0;
  // Adds 1 for each read of a. Two would mean that the shared start of the path was walked again
  // for the variant.
  for (const auto& call : fx.calls) reads_of_a += call.first == "a";
  EXPECT_EQ(reads_of_a, 1);
}

// The JSON form is a contract in its key names, their order and the keys left out, so keys are
// compared as ordered lists.
TEST(EigrpObservedPathJSON, KeysAndOmissions) {
  Fixture fx;
  fx.routes["a"] = {WithAlts(Via("10.1.0.0/16", "b"), {{"192.0.2.2", "b"}, {"192.0.2.3", "c"}})};
  fx.routes["b"] = {Connected("10.1.2.0/24")};
  fx.routes["c"] = {Connected("10.1.2.0/24")};
  // The conversion goes through to_json. It needs ordered_json, since the plain json type sorts
  // its keys and would hide a change of order.
  nlohmann::ordered_json j = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.2.3", fx.Provider(), 32);

  Strings keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"hops", "devices", "complete", "terminated", "variants"}));
  EXPECT_EQ(j["devices"], nlohmann::ordered_json::parse(R"(["a","b"])"));
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["terminated"], "delivered");
  const auto& hop0 = j["hops"][0];
  Strings hop_keys;
  for (const auto& [k, _] : hop0.items()) hop_keys.push_back(k);
  EXPECT_EQ(hop_keys, (Strings{"device_id", "route", "next_device_id"}));
  EXPECT_EQ(hop0["route"]["dest_prefix"], "10.1.0.0/16");
  EXPECT_EQ(hop0["route"]["device_id"], "a");
  // An empty next device is left out, not written as "". Here b delivers, so it has none.
  EXPECT_FALSE(j["hops"][1].contains("next_device_id"));
  const auto& variant = j["variants"][0];
  Strings variant_keys;
  for (const auto& [k, _] : variant.items()) variant_keys.push_back(k);
  EXPECT_EQ(variant_keys, (Strings{"hops", "devices", "diverged_at"}));
  EXPECT_EQ(variant["diverged_at"], "a");
  EXPECT_EQ(variant["devices"], nlohmann::ordered_json::parse(R"(["a","c"])"));
  // The same hop of the main path says "b", so the variant carries its own copy of the hop.
  EXPECT_EQ(variant["hops"][0]["next_device_id"], "c");

  // No variants, a hop without a route, and a walk with empty lists.
  fx.routes["a"] = {Via("172.16.0.0/12", "b")};
  nlohmann::ordered_json none = ChainEigrpPathCtxEvidenceProvider("", "a", "10.1.2.3", fx.Provider(), 32);
  // Compares the whole text to pin the omissions: a missing route is written as null, while an
  // empty next device and an empty variant list lose their keys.
  EXPECT_EQ(none.dump(), R"({"hops":[{"device_id":"a","route":null}],"devices":["a"],"complete":false,)"
                         R"("terminated":"no_route"})");
  nlohmann::ordered_json invalid = ChainEigrpPathCtxEvidenceProvider("", "a", "bogus", fx.Provider(), 32);
  // Empty hops and devices stay as empty arrays, unlike variants, so a reader can rely on both
  // keys.
  EXPECT_EQ(invalid.dump(), R"({"hops":[],"devices":[],"complete":false,"terminated":"invalid_destination"})");
}

}  // namespace
}  // namespace lantix::topology
