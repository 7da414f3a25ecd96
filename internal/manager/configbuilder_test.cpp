/*
 * Checks the value readers, the tunnel names and the builders against small documents written
 * inline. Most tests follow one path: a `...Doc` function gives a valid document, the case changes
 * it, `Record` wraps it into a stored configuration, and the built record or the refusal message
 * is compared. Collector configurations that build also go through `ExpectReadsBack`, which writes
 * them as a collector file and loads them again, so the builder and the loader are held to the
 * same format. Expected messages contain "edge-1", the name set in `Record`, and expected tunnel
 * names come from its default ID, so changing either there breaks tests further down.
 */
#include "internal/manager/configbuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/config/collector.h"

namespace lantix::manager {
namespace {

using nlohmann::json;

// The default ID starts with "0c3e41a2", from which the tunnel names expected below are made. A
// `nullptr` document becomes a JSON null, the case the builders report as "has nil config map".
store::CollectorConfig Record(json doc, std::string id = "0c3e41a2-9f1b-4c7d-8e2a-5b6c7d8e9f01") {
  store::CollectorConfig r;
  r.ID = std::move(id);
  r.Name = "edge-1";
  r.Config = JSONValue(std::move(doc));
  r.ConfigVersion = 3;
  return r;
}

// The smallest document the tests use for OSPF over GRE. Its router ID differs from `gre.local`,
// so the replacement by the tunnel address does not happen unless a case asks for it. Timers,
// cost, MTU, TTL and authentication are left out so that the "defaults" case can see them filled
// in.
json GREDoc() {
  return json{{"discovery_mode", "gre"},
              {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"protocol", "ospfv2"},
                             {"process_id", 1}, {"area", "0"}}},
              {"gre", {{"local", "198.18.60.1"}, {"remote", "198.18.60.2"}}},
              {"ospf", {{"router_id", "198.18.64.100"}, {"inner_ip", "198.18.61.1/30"}, {"inner_peer", "198.18.61.2"}}}};
}

// Has no `area`, `process_id` or `protocol`: the IS-IS builder sets the protocol itself and does
// not read the area. Timers and metric are left out so that the defaults show.
json ISISDoc() {
  return json{{"discovery_mode", "isis-gre"},
              {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}}},
              {"gre", {{"local", "198.18.70.1"}, {"remote", "198.18.70.2"}}},
              {"isis", {{"net", "49.0001.1921.6800.1100.00"}, {"level", "level-2"}, {"inner_ip", "198.18.71.1/30"}}}};
}

// Leaves out version, port, polling interval, depth and protocol, so the unchanged document
// exercises the defaults of `fillDiscovery` and of the OSPF builder together.
json SNMPDoc() {
  return json{{"discovery_mode", "snmp"},
              {"hierarchy", {{"network", "lab"}, {"asn", 65010}, {"routing_domain", "core"}, {"area", "0"}}},
              {"snmp", {{"target", "198.18.80.1"}, {"community", "public"}}}};
}

// The area is needed even in the smallest document of this mode, since the builder validates it,
// and "level-2" is the one value that also allows `crawl_abrs`.
json ISISSNMPDoc() {
  return json{{"discovery_mode", "isis-snmp"},
              {"hierarchy", {{"network", "lab"}, {"area", "level-2"}}},
              {"snmp", {{"target", "198.18.80.2"}}}};
}

// There is no `eigrp` section: the builder takes it as optional, and the tests below add it when
// they need the AS filter or the walk interval.
json EigrpDoc() {
  return json{{"discovery_mode", "eigrp-snmp"},
              {"hierarchy", {{"network", "lab"}, {"asn", 65020}}},
              {"snmp", {{"target", "198.18.90.1"}}}};
}

// The built record written in the collector file's own form (JSON is YAML) and read
// back by the collector role's loader: it must load, validate and say the same.
std::string FileText(const config::CollectorConfig& c) {
  json f;
  f["collector"] = {{"id", c.Collector.ID},
                    {"network", c.Collector.Network},
                    {"autonomous_system", c.Collector.AutonomousSystem},
                    {"routing_domain", c.Collector.RoutingDomain},
                    {"protocol_instance",
                     {{"protocol", c.Collector.ProtocolInstance.Protocol},
                      {"process_id", c.Collector.ProtocolInstance.ProcessID.String()},
                      {"address_family", c.Collector.ProtocolInstance.AddressFamily}}}};
  // Only the section the protocol calls for is written. The test relies on the word "isis" here
  // just as `ExpectReadsBack` does, and every other word, the empty one included, is written as
  // OSPF.
  if (c.Collector.ProtocolInstance.Protocol == "isis") {
    const auto& i = c.ISIS;
    f["isis"] = {{"net", i.NET},
                 {"level", i.Level},
                 {"interface",
                  {{"name", i.Interface.Name},
                   {"ip", i.Interface.IP},
                   {"hello_interval", i.Interface.HelloInterval},
                   {"hold_multiplier", i.Interface.HoldMultiplier},
                   {"metric", i.Interface.Metric},
                   {"mtu", i.Interface.MTU}}},
                 {"authentication",
                  {{"type", i.Authentication.Type}, {"key", i.Authentication.Key}, {"key_id", i.Authentication.KeyID}}}};
  } else {
    const auto& o = c.OSPF;
    f["ospf"] = {{"router_id", o.RouterID},
                 {"area", o.Area},
                 {"area_type", o.AreaType},
                 {"interface",
                  {{"name", o.Interface.Name},
                   {"ip", o.Interface.IP},
                   {"peer", o.Interface.Peer},
                   {"hello_interval", o.Interface.HelloInterval},
                   {"dead_interval", o.Interface.DeadInterval},
                   {"retransmit_interval", o.Interface.RetransmitInterval},
                   {"cost", o.Interface.Cost},
                   {"priority", o.Interface.Priority},
                   {"mtu", o.Interface.MTU}}},
                 {"authentication",
                  {{"type", o.Authentication.Type},
                   {"key_id", o.Authentication.KeyID},
                   {"key", o.Authentication.Key},
                   {"password", o.Authentication.Password},
                   {"algorithm", o.Authentication.Algorithm}}}};
  }
  // These three sections are written for both protocols. The key names must match what the loader
  // expects; a field added to the builder has to be added here too, or the reading back will not
  // cover it.
  f["gre"] = {{"manage", c.GRE.Manage}, {"local", c.GRE.Local}, {"remote", c.GRE.Remote}, {"ttl", c.GRE.TTL}};
  f["nats"] = {{"url", c.NATS.URL}, {"token", c.NATS.Token}};
  f["logging"] = {{"level", c.Logging.Level}, {"format", c.Logging.Format}};
  return f.dump(2);
}

// Compares a choice of fields, not the whole record, so a field missing from this list can change
// on the way through the file without a failure here.
void ExpectReadsBack(const config::CollectorConfig& built) {
  auto back = config::LoadCollectorConfigText(FileText(built));
  // A failed ASSERT leaves only this helper, not the test that called it, but it does stop the
  // lines below from dereferencing an empty result. The file text is printed with the error
  // because the loader's message alone would not show what was written.
  ASSERT_TRUE(back) << back.error().message() << "\n" << FileText(built);
  EXPECT_TRUE(back->Validate());
  EXPECT_EQ(back->Collector.ID, built.Collector.ID);
  EXPECT_EQ(back->Collector.AutonomousSystem, built.Collector.AutonomousSystem);
  EXPECT_EQ(back->Collector.ProtocolInstance.Protocol, built.Collector.ProtocolInstance.Protocol);
  EXPECT_EQ(back->Collector.ProtocolInstance.ProcessID, built.Collector.ProtocolInstance.ProcessID);
  // The same split as in `FileText`: the section of the other protocol was not written, so
  // comparing it would set built values against whatever the loader fills in.
  if (built.Collector.ProtocolInstance.Protocol == "isis") {
    EXPECT_EQ(back->ISIS.NET, built.ISIS.NET);
    EXPECT_EQ(back->ISIS.Level, built.ISIS.Level);
    EXPECT_EQ(back->ISIS.Interface.Name, built.ISIS.Interface.Name);
    EXPECT_EQ(back->ISIS.Interface.Metric, built.ISIS.Interface.Metric);
    EXPECT_EQ(back->ISIS.Interface.HelloInterval, built.ISIS.Interface.HelloInterval);
  } else {
    EXPECT_EQ(back->OSPF.RouterID, built.OSPF.RouterID);
    EXPECT_EQ(back->OSPF.Area, built.OSPF.Area);
    EXPECT_EQ(back->OSPF.AreaType, built.OSPF.AreaType);
    EXPECT_EQ(back->OSPF.Interface.Name, built.OSPF.Interface.Name);
    EXPECT_EQ(back->OSPF.Interface.HelloInterval, built.OSPF.Interface.HelloInterval);
    EXPECT_EQ(back->OSPF.Interface.Cost, built.OSPF.Interface.Cost);
  }
  EXPECT_EQ(back->GRE.Local, built.GRE.Local);
  EXPECT_EQ(back->GRE.TTL, built.GRE.TTL);
}

TEST(ValueReaders, EachKindOfValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json v;
    std::string str, flex;
    int i;
    bool b;
  };
  // Some rows sit on limits. 1e21 is the first whole double written with an exponent, and it is so
  // in both text forms, because plain decimal is used for fractions only. 2^40 keeps its full text
  // but exceeds an `int` and reads as 0, while its truth value stays true. The largest unsigned
  // 64-bit value shows that it is not read as a signed number. -2.7 gives -2, since truncation
  // goes toward zero.
  const Case cases[] = {
      {json("abc"), "abc", "abc", 0, false},
      {json("42"), "42", "42", 42, false},
      {json("+7"), "+7", "+7", 7, false},
      {json("-7"), "-7", "-7", -7, false},
      {json("4x"), "4x", "4x", 0, false},
      {json("true"), "true", "true", 0, true},
      {json("1"), "1", "1", 1, true},
      {json("yes"), "yes", "yes", 0, false},
      {json(2.0), "2", "2", 2, true},
      {json(1.5), "1.5", "1.5", 1, true},
      {json(-2.7), "-2.7", "-2.7", -2, true},
      {json(1e21), "1e+21", "1e+21", 0, true},
      {json(12345.625), "12345.625", "12345.625", 12345, true},
      {json(0.0), "0", "0", 0, false},
      {json(65001), "65001", "65001", 65001, true},
      {json(int64_t{1} << 40), "1099511627776", "1099511627776", 0, true},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615", "18446744073709551615", 0, true},
      {json(1e300), "1e+300", "1e+300", 0, true},
      {json(nan), "nan", "nan", 0, true},
      {json(inf), "inf", "inf", 0, true},
      {json(-inf), "-inf", "-inf", 0, true},
      {json(true), "true", "true", 0, true},
      {json(false), "false", "false", 0, false},
      {json(nullptr), "", "", 0, false},
      {json::object({{"a", 1}}), "{\"a\":1}", "{\"a\":1}", 0, false},
  };
  for (const auto& c : cases) {
    json obj{{"k", c.v}};
    // JSON has no NaN or infinity and the library writes both as null, so the trace of those rows
    // shows null although the stored value is a double.
    SCOPED_TRACE(obj.dump());
    EXPECT_EQ(strVal(obj, "k"), c.str);
    EXPECT_EQ(flexStrVal(obj, "k"), c.flex);
    EXPECT_EQ(intVal(obj, "k"), c.i);
    EXPECT_EQ(boolVal(obj, "k"), c.b);
  }
  // A missing key must read like the null row of the table: empty text, zero and false.
  json empty = json::object();
  EXPECT_EQ(strVal(empty, "k"), "");
  EXPECT_EQ(intVal(empty, "k"), 0);
  EXPECT_FALSE(boolVal(empty, "k"));
  // Plain decimal for a fraction in a process ID, never an exponent.
  EXPECT_EQ(flexStrVal(json{{"k", 0.000001}}, "k"), "0.000001");
  // The same value through the other reader, to show that only `flexStrVal` avoids the exponent.
  EXPECT_EQ(strVal(json{{"k", 0.000001}}, "k"), "1e-06");
}

TEST(ValueReaders, AutonomousSystemNumbers) {
  struct Case {
    json v;
    uint32_t want;
  };
  // The pair 4294967295.0 and 4294967296.0 stands on both sides of the 32-bit limit. 4294967296 +
  // 65001 would become 65001 if it were cut to 32 bits without a check, so the expected 0 proves
  // that the range is tested before the cast. -1 must give 0 and not wrap to 4294967295.
  const Case cases[] = {{json("65001"), 65001},         {json(65001.0), 65001},    {json("AS65001"), 0},
                        {json(4294967295.0), 4294967295u}, {json(4294967296.0), 0}, {json(int64_t{4294967296 + 65001}), 0},
                        {json(-1), 0},                   {json(1e300), 0},         {json(std::nan("")), 0},
                        {json(nullptr), 0}};
  for (const auto& c : cases) {
    json obj{{"asn", c.v}};
    SCOPED_TRACE(obj.dump());
    EXPECT_EQ(asnVal(obj, "asn"), c.want);
  }
}

TEST(TunnelNames, FromTheConfigurationID) {
  EXPECT_EQ(GRETunnelName("0c3e41a2-9f1b-4c7d-8e2a-5b6c7d8e9f01"), "gre-0c3e41a2");
  EXPECT_EQ(ISISTunnelName("0c3e41a2-9f1b-4c7d-8e2a-5b6c7d8e9f01"), "isis-0c3e41a2");
  // Dashes do not count, wherever they stand: 4 and 4 characters make the 8 needed, while the next
  // line has 4 and 3 and yields no name at all.
  EXPECT_EQ(GRETunnelName("0c3e-41a2"), "gre-0c3e41a2");
  EXPECT_EQ(GRETunnelName("0c3e-41a"), "");  // fewer than 8 characters remain
  EXPECT_EQ(ISISTunnelName(""), "");
  struct Case {
    const char* name;
    bool ours;
  };
  // The refused names each break one part of the rule: 7 or 9 digits instead of 8, a letter g
  // among the digits, a missing dash after the prefix, a foreign prefix, or nothing after it.
  // Capital digits are accepted although the made names only repeat the case of the ID.
  const Case cases[] = {{"gre-0c3e41a2", true},  {"isis-0c3e41a2", true}, {"gre-0C3E41A2", true},
                        {"gre-uplink", false},   {"gre-0c3e41a", false},  {"gre-0c3e41a2x", false},
                        {"isis-core-1", false},  {"gre0c3e41a2", false},  {"tun-0c3e41a2", false},
                        {"gre-0c3e41g2", false}, {"gre-", false}};
  for (const auto& c : cases) EXPECT_EQ(IsManagerTunnelName(c.name), c.ours) << c.name;
}

TEST(BuildCollectorConfig, EdgeCases) {
  // A row with a non-empty `error` must fail to build, and its `check` is then never called, which
  // is why such rows may pass `nullptr` there. A row with an empty `error` must have a callable
  // `check`.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::function<void(const config::CollectorConfig&)> check;
    std::string error;  // when the build must fail: a part of its message
  };
  const Case cases[] = {
      {"router ID equal to gre.local takes the tunnel address",
       [](json& d) { d["ospf"]["router_id"] = "198.18.60.1"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.OSPF.RouterID, "198.18.61.1"); }, ""},
      {"empty router ID takes the tunnel address", [](json& d) { d["ospf"].erase("router_id"); },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.OSPF.RouterID, "198.18.61.1"); }, ""},
      {"a tunnel address without a slash leaves the router ID and is refused as an address",
       [](json& d) {
         // Both values are needed for this case. The router ID equals `gre.local`, so the builder
         // looks for a replacement, but without a slash in `inner_ip` it finds none and keeps what
         // it read. The refusal then comes from validation and names the tunnel address, not the
         // router ID.
         d["ospf"]["router_id"] = "198.18.60.1";
         d["ospf"]["inner_ip"] = "198.18.61.1";
       },
       nullptr, "validate collector config \"edge-1\": ospf.interface.ip"},
      {"asn as text", [](json& d) { d["hierarchy"]["asn"] = "65001"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.AutonomousSystem, 65001u); }, ""},
      {"asn as 65001.0", [](json& d) { d["hierarchy"]["asn"] = 65001.0; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.AutonomousSystem, 65001u); }, ""},
      {"asn AS65001", [](json& d) { d["hierarchy"]["asn"] = "AS65001"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.AutonomousSystem, 0u); }, ""},
      {"asn beyond 32 bits", [](json& d) { d["hierarchy"]["asn"] = 4294967296.0 + 65001; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.AutonomousSystem, 0u); }, ""},
      {"process ID as the number 10", [](json& d) { d["hierarchy"]["process_id"] = 10; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.ProcessID.String(), "10"); }, ""},
      {"process ID null reads as missing", [](json& d) { d["hierarchy"]["process_id"] = nullptr; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.ProcessID.String(), ""); }, ""},
      {"hello 0 takes 10", [](json& d) { d["ospf"]["hello_interval"] = 0; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.OSPF.Interface.HelloInterval, 10); }, ""},
      {"hello out of range reads as 0 and takes 10", [](json& d) { d["ospf"]["hello_interval"] = 1e10; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.OSPF.Interface.HelloInterval, 10); }, ""},
      {"negative hello is refused", [](json& d) { d["ospf"]["hello_interval"] = -1; }, nullptr,
       "ospf.interface.hello_interval"},
      {"defaults", [](json&) {},
       [](const config::CollectorConfig& c) {
         // Most of these values are not in `GREDoc` and come from the builder. The area is the
         // exception: "0" was stored and is expected in its dotted form.
         EXPECT_EQ(c.OSPF.Interface.DeadInterval, 40);
         EXPECT_EQ(c.OSPF.Interface.RetransmitInterval, 5);
         EXPECT_EQ(c.OSPF.Interface.Cost, 1000);
         EXPECT_EQ(c.OSPF.Interface.MTU, 1476);
         EXPECT_EQ(c.OSPF.AreaType, "normal");
         EXPECT_EQ(c.OSPF.Area, "0.0.0.0");
         EXPECT_EQ(c.OSPF.Authentication.Type, "none");
         EXPECT_EQ(c.GRE.TTL, 255);
         EXPECT_TRUE(c.GRE.Manage);
         EXPECT_EQ(c.Collector.ID, "edge-1");
         EXPECT_EQ(c.Collector.ProtocolInstance.AddressFamily, "ipv4");
         EXPECT_EQ(c.OSPF.Interface.Name, "gre-0c3e41a2");
         EXPECT_EQ(c.NATS.URL, "nats://127.0.0.1:4222");
         EXPECT_EQ(c.Logging.Format, "json");
       },
       ""},
      {"protocol in capitals runs OSPFv2", [](json& d) { d["hierarchy"]["protocol"] = "OSPFv3"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.Protocol, "ospfv2"); }, ""},
      {"an unknown protocol word runs OSPFv2", [](json& d) { d["hierarchy"]["protocol"] = "bogus"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.Protocol, "ospfv2"); }, ""},
      {"isis in this mode runs OSPFv2", [](json& d) { d["hierarchy"]["protocol"] = "isis"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.Protocol, "ospfv2"); }, ""},
      {"no protocol", [](json& d) { d["hierarchy"].erase("protocol"); },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.Collector.ProtocolInstance.Protocol, ""); }, ""},
      {"ospfv3 stays", [](json& d) {
         // IPv6 tunnel addresses go with this protocol. The router ID of `GREDoc` is neither empty
         // nor equal to `gre.local`, so "fe80::1" is not taken as its replacement.
         d["hierarchy"]["protocol"] = "ospfv3";
         d["ospf"]["inner_ip"] = "fe80::1/64";
         d["ospf"]["inner_peer"] = "fe80::2";
       },
       [](const config::CollectorConfig& c) { EXPECT_TRUE(c.IsOSPFv3()); }, ""},
      {"auth section", [](json& d) { d["ospf"]["auth"] = {{"type", "md5"}, {"key_id", 1}, {"key", "k"}}; },
       [](const config::CollectorConfig& c) {
         EXPECT_EQ(c.OSPF.Authentication.Type, "md5");
         EXPECT_EQ(c.OSPF.Authentication.KeyID, 1);
       },
       ""},
      {"stored area type", [](json& d) { d["ospf"]["area_type"] = "stub"; },
       [](const config::CollectorConfig& c) { EXPECT_EQ(c.OSPF.AreaType, "stub"); }, ""},
      {"missing ospf", [](json& d) { d.erase("ospf"); }, nullptr,
       "collector config \"edge-1\" missing hierarchy, gre, or ospf section"},
      {"gre not an object", [](json& d) { d["gre"] = "x"; }, nullptr, "missing hierarchy, gre, or ospf section"},
      {"no document", [](json& d) { d = nullptr; }, nullptr, "collector config \"edge-1\" has nil config map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh document, so an edit cannot carry over into the next one.
    json doc = GREDoc();
    c.edit(doc);
    auto built = BuildCollectorConfig(Record(doc), "nats://127.0.0.1:4222", "tok");
    if (!c.error.empty()) {
      ASSERT_FALSE(built);
      // Only a part of the message is compared, so the wording that validation adds after the
      // field name may change without breaking the row.
      EXPECT_NE(built.error().message().find(c.error), std::string::npos) << built.error().message();
      continue;
    }
    // Unlike the ASSERT in the helper, this one ends the whole test, so the rows after a failed
    // build are not run.
    ASSERT_TRUE(built) << built.error().message();
    c.check(*built);
    // Done for each row that builds, not just for the defaults, so odd inputs such as an empty
    // protocol or a null process ID also have to survive the collector file.
    ExpectReadsBack(*built);
  }
}

TEST(BuildISISGREConfig, EdgeCasesAndSectionOrder) {
  {
    // The unchanged document shows the two sources of defaults: the TTL and the authentication
    // type are set in the builder, while metric and hello interval are passed on as 0 and filled
    // in by `ApplyISISDefaults`.
    auto built = BuildISISGREConfig(Record(ISISDoc()), "nats://127.0.0.1:4222", "");
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->Collector.ProtocolInstance.Protocol, "isis");
    EXPECT_EQ(built->Collector.ProtocolInstance.AddressFamily, "multi");
    EXPECT_EQ(built->ISIS.Interface.Name, "isis-0c3e41a2");
    EXPECT_EQ(built->ISIS.Interface.Metric, 16777215u);  // the IS-IS default
    EXPECT_EQ(built->ISIS.Interface.HelloInterval, 10);
    EXPECT_EQ(built->ISIS.Authentication.Type, "none");
    EXPECT_EQ(built->GRE.TTL, 255);
    ExpectReadsBack(*built);
  }
  {
    json d = ISISDoc();
    // A stored metric and TTL must win over the defaults. The TTL belongs to the `isis` section
    // although it ends up in the GRE part of the result.
    d["isis"]["metric"] = 20;
    d["isis"]["ttl"] = 64;
    // No valid area is given on purpose: this builder does not read `hierarchy.area`, so the build
    // must succeed. The SNMP builder for IS-IS, in contrast, validates the same key.
    d["hierarchy"]["area"] = "ignored";
    auto built = BuildISISGREConfig(Record(d), "", "");
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->ISIS.Interface.Metric, 20u);
    EXPECT_EQ(built->GRE.TTL, 64);
    ExpectReadsBack(*built);
  }
  struct Case {
    std::function<void(json&)> edit;
    std::string error;
  };
  // Rows that remove two sections fix the order of the checks: with `hierarchy` and `isis` gone
  // the message names the hierarchy, and with `gre` and `isis` gone it names gre. The last row has
  // all its sections and fails only in validation, as its prefix shows.
  const Case cases[] = {
      {[](json& d) { d = nullptr; }, "IS-IS collector config \"edge-1\" has nil config map"},
      {[](json& d) {
         d.erase("hierarchy");
         d.erase("isis");
       },
       "IS-IS collector config \"edge-1\" missing hierarchy section"},
      {[](json& d) {
         d.erase("gre");
         d.erase("isis");
       },
       "IS-IS collector config \"edge-1\" missing gre section"},
      {[](json& d) { d.erase("isis"); }, "IS-IS collector config \"edge-1\" missing isis section"},
      {[](json& d) { d["isis"]["net"] = "bogus"; }, "validate IS-IS collector config \"edge-1\": "},
  };
  for (const auto& c : cases) {
    json d = ISISDoc();
    c.edit(d);
    auto built = BuildISISGREConfig(Record(d), "", "");
    ASSERT_FALSE(built) << c.error;
    EXPECT_NE(built.error().message().find(c.error), std::string::npos) << built.error().message();
  }
}

TEST(BuildSNMPDiscoveryConfig, EdgeCases) {
  // This table has no error column: each row must build, and the refusals are checked separately
  // after the loop.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::function<void(const DiscoveryConfig&)> check;
  };
  const Case cases[] = {
      {"defaults", [](json&) {},
       [](const DiscoveryConfig& d) {
         // The target comes from the document and the area is its "0" in dotted form; version,
         // port, protocol, process ID, polling interval and depth are defaults. The collector ID
         // is the record's name, whereas the configuration ID is its `ID`.
         EXPECT_EQ(d.TargetIP, "198.18.80.1");
         EXPECT_EQ(d.SNMPVersion, "v2c");
         EXPECT_EQ(d.Port, 161);
         EXPECT_EQ(d.Protocol, "ospfv2");
         EXPECT_EQ(d.ProcessID, "1");
         EXPECT_EQ(d.AddressFamily, "ipv4");
         EXPECT_EQ(d.AreaID, "0.0.0.0");
         EXPECT_EQ(d.PollInterval, std::chrono::seconds(60));
         EXPECT_EQ(d.MaxDepth, 10);
         EXPECT_FALSE(d.CrawlABRs);
         EXPECT_EQ(d.CollectorID, "edge-1");
         EXPECT_EQ(d.ConfigID, "0c3e41a2-9f1b-4c7d-8e2a-5b6c7d8e9f01");
         EXPECT_FALSE(d.V3Config);
       }},
      {"poll 5 gives 10 s", [](json& d) { d["snmp"]["poll_interval"] = 5; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.PollInterval, std::chrono::seconds(10)); }},
      {"poll negative gives 10 s", [](json& d) { d["snmp"]["poll_interval"] = -30; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.PollInterval, std::chrono::seconds(10)); }},
      {"poll 0 gives 60 s", [](json& d) { d["snmp"]["poll_interval"] = 0; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.PollInterval, std::chrono::seconds(60)); }},
      {"poll out of range reads as 0", [](json& d) { d["snmp"]["poll_interval"] = 1e12; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.PollInterval, std::chrono::seconds(60)); }},
      {"poll 300", [](json& d) { d["snmp"]["poll_interval"] = 300; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.PollInterval, std::chrono::seconds(300)); }},
      {"crawl_abrs yes reads false", [](json& d) { d["snmp"]["crawl_abrs"] = "yes"; },
       [](const DiscoveryConfig& d) { EXPECT_FALSE(d.CrawlABRs); }},
      {"crawl_abrs 1 reads true", [](json& d) { d["snmp"]["crawl_abrs"] = 1; },
       [](const DiscoveryConfig& d) { EXPECT_TRUE(d.CrawlABRs); }},
      {"process ID 10", [](json& d) { d["hierarchy"]["process_id"] = 10; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.ProcessID, "10"); }},
      {"process ID null takes the default", [](json& d) { d["hierarchy"]["process_id"] = nullptr; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.ProcessID, "1"); }},
      {"process ID 2.5 in plain decimal", [](json& d) { d["hierarchy"]["process_id"] = 2.5; },
       [](const DiscoveryConfig& d) { EXPECT_EQ(d.ProcessID, "2.5"); }},
      {"v3 with v3_config", [](json& d) {
         // Both keys are needed for credentials to appear; the last row of the table gives
         // `v3_config` alone, with the version left at its default "v2c", and expects none. The
         // context name is checked because the shared reader `v3From` copies it only on request.
         d["snmp"]["version"] = "v3";
         d["snmp"]["v3_config"] = {{"user", "u"}, {"auth_proto", "SHA"}, {"auth_pass", "a"}, {"context_name", "c"}};
       },
       [](const DiscoveryConfig& d) {
         // This ASSERT leaves only the lambda, which is enough to keep the two lines below from
         // reading an empty optional.
         ASSERT_TRUE(d.V3Config);
         EXPECT_EQ(d.V3Config->User, "u");
         EXPECT_EQ(d.V3Config->ContextName, "c");
       }},
      {"v2c ignores v3_config", [](json& d) { d["snmp"]["v3_config"] = {{"user", "u"}}; },
       [](const DiscoveryConfig& d) { EXPECT_FALSE(d.V3Config); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = SNMPDoc();
    c.edit(d);
    auto built = BuildSNMPDiscoveryConfig(Record(d));
    ASSERT_TRUE(built) << built.error().message();
    c.check(*built);
  }
  // The two refusals are taken from one document in steps: first the target is removed, then the
  // whole section. Here the complete message is compared, so any change of wording shows up.
  json d = SNMPDoc();
  d["snmp"].erase("target");
  auto refused = BuildSNMPDiscoveryConfig(Record(d));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SNMP collector config \"edge-1\" missing snmp.target");
  d.erase("snmp");
  EXPECT_EQ(BuildSNMPDiscoveryConfig(Record(d)).error().message(),
            "SNMP collector config \"edge-1\" missing snmp section");
}

TEST(BuildISISSNMPDiscoveryConfig, AreaScopeAndCrawl) {
  {
    json d = ISISSNMPDoc();
    // Crawling is allowed because the area of `ISISSNMPDoc` is "level-2". The depth is expected as
    // 0, not the 10 that the OSPF builder puts in when none is stored.
    d["snmp"]["crawl_abrs"] = true;
    auto built = BuildISISSNMPDiscoveryConfig(Record(d));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(built->CrawlABRs);
    EXPECT_EQ(built->AreaID, "level-2");
    EXPECT_EQ(built->AddressFamily, "multi");
    EXPECT_EQ(built->Protocol, "isis");
    EXPECT_EQ(built->MaxDepth, 0);
  }
  {
    json d = ISISSNMPDoc();
    // The area is valid in itself, as the message shows: the refusal comes from the crawl rule,
    // which is checked after the area. Without `crawl_abrs` this rule would not apply.
    d["hierarchy"]["area"] = "level-1:49.0001";
    d["snmp"]["crawl_abrs"] = true;
    auto built = BuildISISSNMPDiscoveryConfig(Record(d));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "IS-IS SNMP collector config \"edge-1\" with snmp.crawl_abrs=true must use hierarchy.area level-2");
  }
  {
    json d = ISISSNMPDoc();
    // Crawling is off here, so the refusal can only come from the area check, which sees an empty
    // text.
    d["hierarchy"].erase("area");
    auto built = BuildISISSNMPDiscoveryConfig(Record(d));
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message().find("invalid hierarchy.area"), std::string::npos);
  }
}

TEST(BuildEigrpRecorderConfig, EdgeCases) {
  {
    json d = EigrpDoc();
    // Covers each reason for skipping an entry: the empty text, the second "a" and the number 7.
    // The single `target` repeats "b" and adds nothing, so two seeds remain, in the order of the
    // array.
    d["snmp"]["targets"] = {"a", "", "b", "a", 7};
    d["snmp"]["target"] = "b";
    auto built = BuildEigrpRecorderConfig(Record(d));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->SeedTargets, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(built->Hierarchy.DomainType, "global");
    EXPECT_EQ(built->Hierarchy.Protocol, "eigrp");
    EXPECT_EQ(built->Hierarchy.AreaType, "normal");
    EXPECT_EQ(built->Hierarchy.ASN, 65020u);
    EXPECT_EQ(built->SNMPVersion, "v2c");
  }
  // `seconds` counts only when `ok` is true; refused rows carry 0 there and are compared by
  // message instead.
  struct Interval {
    json v;
    bool ok;
    int64_t seconds;
  };
  // 240 lies below the lower limit of 5 minutes, and 2678400 is exactly 744 hours, so the upper
  // limit itself is allowed. The text "3600" is refused although `intVal` would read it, while 0
  // and null both give an interval of 0.
  const Interval intervals[] = {{json(3600), true, 3600}, {json(3630), false, 0}, {json(240), false, 0},
                                {json("3600"), false, 0}, {json(0), true, 0},      {json(nullptr), true, 0},
                                {json(2678400), true, 2678400}};
  for (const auto& iv : intervals) {
    json d = EigrpDoc();
    d["eigrp"] = {{"as_number", 100}, {"route_walk_interval_seconds", iv.v}};
    auto built = BuildEigrpRecorderConfig(Record(d));
    SCOPED_TRACE(iv.v.dump());
    // ASSERT and not EXPECT, because the branches below read the value or the error, depending on
    // which of them the result holds.
    ASSERT_EQ(static_cast<bool>(built), iv.ok);
    if (iv.ok) {
      EXPECT_EQ(built->RouteWalkInterval.count(), iv.seconds);
      EXPECT_EQ(built->ASFilter, 100u);
    } else {
      EXPECT_NE(built.error().message().find("is not 0 or a whole number of seconds between 5m0s and 744h0m0s"),
                std::string::npos)
          << built.error().message();
    }
  }
  // The keys read as the SNMP poller's recorder list reads them.
  {
    json d = EigrpDoc();
    // The AS as text and the process ID as a number are both readable for the other builders, but
    // this one takes neither: it expects the strict kinds, so they end as 0 and "". The negative
    // AS filter likewise falls back to 0 instead of wrapping to a huge unsigned value.
    d["hierarchy"]["asn"] = "65001";
    d["hierarchy"]["process_id"] = 10;
    d["eigrp"] = {{"as_number", -5}};
    auto built = BuildEigrpRecorderConfig(Record(d));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->Hierarchy.ASN, 0u);
    EXPECT_EQ(built->Hierarchy.ProcessID, "");
    EXPECT_EQ(built->ASFilter, 0u);
  }
  {
    json d = EigrpDoc();
    // A number far beyond 64 bits has to be caught while it is still a double, before any integer
    // cast.
    d["eigrp"] = {{"as_number", 1e30}};
    auto built = BuildEigrpRecorderConfig(Record(d));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->ASFilter, 0u);
  }
  {
    json d = EigrpDoc();
    // The network is the one hierarchy text this builder insists on; the other keys may be
    // missing.
    d["hierarchy"].erase("network");
    EXPECT_EQ(BuildEigrpRecorderConfig(Record(d)).error().message(),
              "EIGRP recorder \"edge-1\" missing hierarchy.network");
  }
}

// A number, a missing key and a null document all fall back to "gre". The last line shows that
// text is handed back with its case untouched, so comparing modes is left to the caller.
TEST(DiscoveryMode, ReadsTextOnly) {
  EXPECT_EQ(DiscoveryMode(Record(json{{"discovery_mode", "snmp"}})), "snmp");
  EXPECT_EQ(DiscoveryMode(Record(json{{"discovery_mode", 3}})), "gre");
  EXPECT_EQ(DiscoveryMode(Record(json::object())), "gre");
  EXPECT_EQ(DiscoveryMode(Record(nullptr)), "gre");
  EXPECT_EQ(DiscoveryMode(Record(json{{"discovery_mode", "SNMP"}})), "SNMP");
}

}  // namespace
}  // namespace lantix::manager
