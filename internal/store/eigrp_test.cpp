/*
 * Checks how a live EIGRP route becomes a canonical historical one, how such routes are gathered
 * into a hashed snapshot, and how that snapshot is validated, dated and used to fill in later live
 * routes. Routes built by LiveRoute go to the canonicaliser directly or through
 * NewEigrpRouteSnapshot, which must give the same result whatever the input order. The parser of
 * the route-walk interval is tested on its own. Tables hold the edge cases, and refusals are
 * compared by exact message where the text is fixed. The tests share helpers but no state, so they
 * can run in any order.
 */
#include "internal/store/eigrp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so `text` must be a valid RFC 3339 literal.
Time T(const char* text) { return *ParseRFC3339(text); }

// Accepted values are zero or a multiple of 60 from 300 to 2678400 seconds (31 days). The near
// misses each break one rule: 240 and 2678460 are multiples of 60 but out of range, while 330 is
// in range but no multiple. A float passes only when it is whole, and numeric text or a boolean is
// not converted.
TEST(ParseEigrpRouteWalkInterval, Table) {
  struct Case {
    const char* name;
    std::optional<json> value;  // nullopt: absent
    // Zero and nullopt are different outcomes: zero is a valid answer that leaves the interval to
    // the default, nullopt is a refusal.
    std::optional<long> want;   // nullopt: not acceptable
  } cases[] = {
      {"absent", std::nullopt, 0},
      {"null", json(nullptr), 0},
      {"integer zero", json(0), 0},
      {"float zero", json(0.0), 0},
      {"negative zero", json(-0.0), 0},
      {"minimum", json(300), 300},
      {"maximum", json(2678400), 2678400},
      {"unsigned", json(uint64_t{600}), 600},
      {"whole float", json(900.0), 900},
      {"below minimum", json(240), std::nullopt},
      {"above maximum", json(2678460), std::nullopt},
      {"not a multiple of 60", json(330), std::nullopt},
      {"fraction", json(600.5), std::nullopt},
      {"negative", json(-600), std::nullopt},
      {"huge unsigned", json(std::numeric_limits<uint64_t>::max()), std::nullopt},
      {"infinity", json(std::numeric_limits<double>::infinity()), std::nullopt},
      {"nan", json(std::nan("")), std::nullopt},
      {"text", json("600"), std::nullopt},
      {"boolean", json(true), std::nullopt},
      {"object", json::object({{"seconds", 600}}), std::nullopt},
      {"array", json::array({600}), std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a missing key, while a JSON null arrives as a pointer to a null
    // value; both must give zero.
    auto got = ParseEigrpRouteWalkInterval(c.value ? &*c.value : nullptr);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, seconds(*c.want)) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// A baseline route whose optional parts (RIB evidence, alternates, resolved device and instance
// IDs) stay unset, so that each test sets just what it is about. The prefix is stored as given,
// masked or not, valid or not.
EigrpRoute LiveRoute(std::string prefix, std::string next_hop) {
  EigrpRoute r;
  r.DeviceID = "dev-1";
  r.AddressFamily = "ipv4";
  r.ASNumber = 100;
  r.VRFName = "default";
  r.DestPrefix = std::move(prefix);
  r.NextHop = std::move(next_hop);
  r.FDistance = 3072;
  r.RouteOrigin = "Internal";
  r.Successors = 1;
  return r;
}

TEST(CanonicalEigrpHistoricalRoute, MasksPrefixAndNormalisesAlternates) {
  EigrpRoute r = LiveRoute("10.1.2.3/16", "10.0.0.2");
  r.AltNextHops = std::vector<EigrpAltNextHop>{{"2001:DB8::0:1", ""}, {"10.0.0.9", "d9"}, {"10.0.0.9", "d9"}, {"10.0.0.3", ""}};
  EigrpHistoricalRoute h;
  ASSERT_TRUE(CanonicalEigrpHistoricalRoute(r, h));
  EXPECT_EQ(h.DestPrefix, "10.1.0.0/16");
  // The route left its evidence empty, which is stored as an explicit "unavailable".
  EXPECT_EQ(h.RIBEvidence, "unavailable");
  ASSERT_TRUE(h.AltNextHops.has_value());
  std::vector<EigrpAltNextHop> want{{"10.0.0.3", ""}, {"10.0.0.9", "d9"}, {"2001:db8::1", ""}};
  EXPECT_EQ(*h.AltNextHops, want);

  // Bits beyond the prefix length are cleared. With /25 the last octet keeps only its top bit, so
  // 255 becomes 128; with /127 only the last bit goes, so ::1 becomes ::. A /32 keeps the whole
  // address and a /0 keeps nothing.
  struct Case {
    const char* prefix;
    const char* want;
  } prefixes[] = {
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.255/25", "10.1.2.128/25"},
      {"2001:db8:aa:bb::1/48", "2001:db8:aa::/48"},
      {"2001:DB8::1/127", "2001:db8::/127"},
  };
  for (const auto& c : prefixes) {
    EigrpHistoricalRoute out;
    ASSERT_TRUE(CanonicalEigrpHistoricalRoute(LiveRoute(c.prefix, ""), out)) << c.prefix;
    EXPECT_EQ(out.DestPrefix, c.want);
  }
}

// The messages quote the prefix as it was written and name the part that failed. The length limit
// follows the address family: 33 is too long for IPv4 and 129 for IPv6. The last case has a good
// prefix, so only its evidence word can be refused.
TEST(CanonicalEigrpHistoricalRoute, Refusals) {
  struct Case {
    const char* prefix;
    const char* evidence;
    const char* err;
  } cases[] = {
      {"10.1.2.0", "", "invalid EIGRP prefix \"10.1.2.0\": missing prefix length"},
      {"10.1.2/24", "", "invalid EIGRP prefix \"10.1.2/24\": invalid address \"10.1.2\""},
      {"10.1.2.0/33", "", "invalid EIGRP prefix \"10.1.2.0/33\": invalid prefix length \"33\""},
      {"10.1.2.0/-1", "", "invalid EIGRP prefix \"10.1.2.0/-1\": invalid prefix length \"-1\""},
      {"::1/129", "", "invalid EIGRP prefix \"::1/129\": invalid prefix length \"129\""},
      {"10.1.2.0/24", "partial", "invalid EIGRP RIB evidence \"partial\""},
  };
  for (const auto& c : cases) {
    EigrpRoute r = LiveRoute(c.prefix, "");
    r.RIBEvidence = c.evidence;
    EigrpHistoricalRoute h;
    // A marker in the output shows whether a failing call had already begun to write to it.
    h.VRFName = "untouched";
    Status st = CanonicalEigrpHistoricalRoute(r, h);
    ASSERT_FALSE(st) << c.prefix;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(h.VRFName, "untouched") << "a refused route leaves the destination alone";
  }
}

// The input is already canonical (masked prefix, a single alternate, explicit evidence), so going
// to the historical form and back must lose nothing but the row's own identity.
TEST(EigrpHistoricalRoute, LiveRouteCopiesRouteFields) {
  EigrpRoute r = LiveRoute("10.1.0.0/16", "10.0.0.2");
  r.ProtocolInstanceID = "pi-1";
  r.NextHopDeviceID = "dev-2";
  r.Installed = true;
  r.RIBEvidence = "complete";
  r.StuckInActive = true;
  r.AltNextHops = std::vector<EigrpAltNextHop>{{"10.0.0.3", "dev-3"}};
  EigrpHistoricalRoute h;
  ASSERT_TRUE(CanonicalEigrpHistoricalRoute(r, h));
  EigrpRoute back = h.LiveRoute("dev-9");
  EXPECT_EQ(back.DeviceID, "dev-9");
  EXPECT_TRUE(back.ID.empty());
  EXPECT_TRUE(back.Source.empty());
  // The historical form gets its device from the caller of LiveRoute, so the expected route takes
  // the same one before the comparison.
  r.DeviceID = "dev-9";
  // Comparing the encoded forms covers all encoded fields in one check.
  EXPECT_EQ(bus::EncodeJSON(back), bus::EncodeJSON(r));
}

// Two snapshots are built from the same routes in opposite order, and from a scope once with and
// once without a repeated area. Equal hashes show that sorting and removal of duplicates come
// before hashing.
TEST(EigrpRouteSnapshot, BuiltSnapshotValidatesAndIgnoresInputOrder) {
  Time start = T("2026-04-01T10:00:00Z");
  Time seen = T("2026-04-01T10:00:05Z");
  std::vector<EigrpRoute> routes{LiveRoute("10.2.0.0/16", "10.0.0.2"), LiveRoute("10.1.0.0/16", "10.0.0.2"),
                                 LiveRoute("10.1.0.0/16", "10.0.0.1")};
  auto a = NewEigrpRouteSnapshot("dev-1", start, seen, {"area-b", "area-a", "area-b"}, routes);
  ASSERT_TRUE(a) << a.error().message();
  std::reverse(routes.begin(), routes.end());
  auto b = NewEigrpRouteSnapshot("dev-1", start, seen, {"area-a", "area-b"}, routes);
  ASSERT_TRUE(b);

  EXPECT_TRUE(a->Validate());
  EXPECT_EQ(a->ContentHash, b->ContentHash);
  EXPECT_EQ(a->ScopeAreaIDs, (std::vector<std::string>{"area-a", "area-b"}));
  EXPECT_EQ(a->FormatVersion, 1);
  EXPECT_EQ(a->RouteCount, 3);
  // A new snapshot has been seen once, so it is confirmed at its observation time and its coverage
  // end is still the zero time.
  EXPECT_EQ(a->LastConfirmedAt, seen);
  EXPECT_EQ(a->CoverageUntil, Time{});
  ASSERT_EQ(a->Routes.size(), 3u);
  EXPECT_EQ(a->Routes[0].DestPrefix, "10.1.0.0/16");
  EXPECT_EQ(a->Routes[0].NextHop, "10.0.0.1");
  EXPECT_EQ(a->Routes[2].DestPrefix, "10.2.0.0/16");

  // The hash covers the content: another route gives another hash.
  routes[0].FDistance = 1;
  auto c = NewEigrpRouteSnapshot("dev-1", start, seen, {"area-a", "area-b"}, routes);
  ASSERT_TRUE(c);
  EXPECT_NE(c->ContentHash, a->ContentHash);

  // A snapshot read back from its JSON (the hash column travels apart) still validates.
  auto decoded = bus::DecodeJSON<EigrpRouteSnapshot>(bus::EncodeJSON(*a));
  ASSERT_TRUE(decoded);
  // Validate compares this field with a hash of the content, so it must be put back before the
  // call.
  decoded->ContentHash = a->ContentHash;
  EXPECT_TRUE(decoded->Validate());
}

// Each case spoils one argument of an otherwise good call. The bad route shows that the
// canonicaliser's message comes through without a prefix of its own.
TEST(EigrpRouteSnapshot, ConstructorRefusals) {
  Time start = T("2026-04-01T10:00:00Z");
  std::vector<EigrpRoute> ok{LiveRoute("10.1.0.0/16", "")};
  struct Case {
    const char* name;
    std::string device;
    Time observed;
    std::vector<std::string> scope;
    std::vector<EigrpRoute> routes;
    const char* err;
  } cases[] = {
      {"no device", "", start, {"a"}, ok, "EIGRP snapshot has empty device ID"},
      {"observed early", "d", start - seconds(1), {"a"}, ok, "EIGRP snapshot observed before its walk started"},
      {"no scope", "d", start, {}, ok, "EIGRP snapshot has empty scope"},
      {"bad route", "d", start, {"a"}, {LiveRoute("bogus", "")}, "invalid EIGRP prefix \"bogus\": missing prefix length"},
  };
  for (const auto& c : cases) {
    auto s = NewEigrpRouteSnapshot(c.device, start, c.observed, c.scope, c.routes);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.err) << c.name;
  }
  // Observation at the very start of the walk is allowed too; one second earlier is refused above.
  EXPECT_TRUE(NewEigrpRouteSnapshot("d", start, start, {"a"}, {}));  // a walk with no routes is fine
}

// Each case damages a valid snapshot in one way. Setting Active leaves the route count at 1, so
// only the hash can reveal it; flipping one bit of the stored hash shows the same check from the
// other side.
TEST(EigrpRouteSnapshot, ValidateRefusals) {
  auto base = NewEigrpRouteSnapshot("d", T("2026-04-01T10:00:00Z"), T("2026-04-01T10:00:00Z"), {"a"},
                                    {LiveRoute("10.1.0.0/16", "")});
  ASSERT_TRUE(base);
  struct Case {
    void (*change)(EigrpRouteSnapshot&);
    const char* err;
  } cases[] = {
      {[](EigrpRouteSnapshot& s) { s.FormatVersion = 2; }, "unsupported EIGRP snapshot format 2"},
      {[](EigrpRouteSnapshot& s) { s.RouteCount = 5; }, "EIGRP snapshot route count 5 does not match payload 1"},
      {[](EigrpRouteSnapshot& s) { s.ScopeAreaIDs.clear(); }, "EIGRP snapshot has empty scope"},
      {[](EigrpRouteSnapshot& s) { s.Routes[0].Active = true; }, "EIGRP snapshot content hash mismatch"},
      {[](EigrpRouteSnapshot& s) { s.ContentHash[0] ^= 1; }, "EIGRP snapshot content hash mismatch"},
      {[](EigrpRouteSnapshot& s) { s.Routes[0].RouteOrigin = "\xff"; },
       nullptr},  // not text: the hash input cannot be encoded
  };
  for (const auto& c : cases) {
    // A fresh copy keeps the damage of one case out of the next.
    EigrpRouteSnapshot s = *base;
    c.change(s);
    Status st = s.Validate();
    ASSERT_FALSE(st);
    if (c.err) {
      EXPECT_EQ(st.error().message(), c.err);
    } else {
      // Only the start of this message is fixed; the rest comes from the encoder, which refuses
      // the byte 0xff because it cannot occur in UTF-8.
      EXPECT_EQ(st.error().message().rfind("marshal canonical EIGRP snapshot: ", 0), 0u) << st.error().message();
    }
  }
}

// The two sampling times are exact matches, and the time between them is "bracketed" by both.
// After the last confirmation the state is "carried_forward" up to and including the coverage end;
// one second later, or before the first observation, it is "unavailable".
TEST(EigrpRouteSnapshot, TemporalEvidence) {
  EigrpRouteSnapshot s;
  s.ObservedAt = T("2026-01-01T00:00:00Z");
  s.LastConfirmedAt = T("2026-01-01T01:00:00Z");
  s.CoverageUntil = T("2026-01-01T02:00:00Z");
  struct Case {
    const char* at;
    std::string_view want;
  } cases[] = {
      {"2025-12-31T23:59:59Z", "unavailable"}, {"2026-01-01T00:00:00Z", "sampled"},
      {"2026-01-01T00:30:00Z", "bracketed"},   {"2026-01-01T01:00:00Z", "sampled"},
      {"2026-01-01T01:30:00Z", "carried_forward"}, {"2026-01-01T02:00:00Z", "carried_forward"},
      {"2026-01-01T02:00:01Z", "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.TemporalEvidence(T(c.at)), c.want) << c.at;
}

// A live route takes resolved IDs from a stored route of the same VRF and network, and the
// next-hop device only if the next hop agrees as well. IDs it already has are kept.
TEST(FillEigrpSnapshotResolution, TakesOnlyWhatIsMissing) {
  EigrpRoute stored = LiveRoute("10.1.0.0/16", "10.0.0.2");
  stored.ProtocolInstanceID = "pi-1";
  stored.NextHopDeviceID = "dev-2";
  stored.AltNextHops = std::vector<EigrpAltNextHop>{{"10.0.0.3", "dev-3"}, {"10.0.0.4", "dev-4"}};
  EigrpRoute other_vrf = LiveRoute("10.9.0.0/16", "10.0.0.2");
  other_vrf.VRFName = "blue";
  other_vrf.ProtocolInstanceID = "pi-blue";
  auto snap = NewEigrpRouteSnapshot("dev-1", T("2026-01-01T00:00:00Z"), T("2026-01-01T00:00:00Z"), {"a"},
                                    {stored, other_vrf});
  ASSERT_TRUE(snap);

  EigrpRoute same = LiveRoute("10.1.5.5/16", "10.0.0.2");  // same network written unmasked
  // One alternate the snapshot can resolve, one it does not know, and one already resolved whose
  // own device must win over "dev-4". The expected list keeps this unsorted order, so filling does
  // not canonicalise the live route.
  same.AltNextHops = std::vector<EigrpAltNextHop>{{"10.0.0.3", ""}, {"10.0.0.5", ""}, {"10.0.0.4", "dev-own"}};
  EigrpRoute moved = LiveRoute("10.1.0.0/16", "10.0.0.7");  // the next hop changed
  moved.ProtocolInstanceID = "pi-own";
  // The snapshot holds this prefix and next hop only under VRF "blue", so a match here would mix
  // two routing tables.
  EigrpRoute blue = LiveRoute("10.9.0.0/16", "10.0.0.2");  // default VRF: no match
  std::vector<EigrpRoute> live{same, moved, blue};
  FillEigrpSnapshotResolution(live, *snap);

  EXPECT_EQ(live[0].ProtocolInstanceID, std::optional<std::string>("pi-1"));
  EXPECT_EQ(live[0].NextHopDeviceID, std::optional<std::string>("dev-2"));
  EXPECT_EQ(live[0].DestPrefix, "10.1.5.5/16") << "nothing else changes";
  std::vector<EigrpAltNextHop> want{{"10.0.0.3", "dev-3"}, {"10.0.0.5", ""}, {"10.0.0.4", "dev-own"}};
  EXPECT_EQ(*live[0].AltNextHops, want);

  EXPECT_EQ(live[1].ProtocolInstanceID, std::optional<std::string>("pi-own"));
  EXPECT_FALSE(live[1].NextHopDeviceID.has_value()) << "a device of another next hop is not taken";

  EXPECT_FALSE(live[2].ProtocolInstanceID.has_value());
}

// No alternates recorded and an empty list of alternates are different facts, and both must
// survive encoding and decoding.
TEST(EigrpRouteJSON, AbsentAndEmptyAlternatesDiffer) {
  EigrpHistoricalRoute h;
  h.AddressFamily = "ipv4";
  h.ASNumber = 100;
  h.VRFName = "default";
  h.DestPrefix = "10.1.0.0/16";
  h.RIBEvidence = "unavailable";
  // The exact text also fixes the key order and shows that false flags are written while unset
  // optional fields are left out.
  EXPECT_EQ(bus::EncodeJSON(h), R"({"address_family":"ipv4","as_number":100,"vrf_name":"default",)"
                                R"("dest_prefix":"10.1.0.0/16","active":false,"stuck_in_active":false,)"
                                R"("rib_evidence":"unavailable"})");
  h.AltNextHops = std::vector<EigrpAltNextHop>{};
  std::string with_empty = bus::EncodeJSON(h);
  EXPECT_NE(with_empty.find(R"("alt_next_hops":[])"), std::string::npos);
  auto back = bus::DecodeJSON<EigrpHistoricalRoute>(with_empty);
  ASSERT_TRUE(back && back->AltNextHops.has_value());
  EXPECT_TRUE(back->AltNextHops->empty());
}

}  // namespace
}  // namespace lantix::store
