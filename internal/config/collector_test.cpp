/*
 * Checks the configuration record both as code builds it and as YAML text loads into it. Three
 * builders return complete records for OSPFv2, OSPFv3 and IS-IS; the validation tests take one,
 * change a detail and compare the verdict of Validate, down to the exact message. Other tests pin
 * the defaults and the small address, mask and area helpers on records of their own. The loading
 * tests edit one YAML sample by text replacement or by appending to it, and resolve variables from
 * a map, so neither a file on disk nor the process environment can influence the outcome.
 */
#include "internal/config/collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace lantix::config {
namespace {

// The returned lookup owns the map, since it is moved into the closure, so it stays usable after
// this function returns. A name that is absent gives nullopt, which is different from a variable
// set to an empty text. The name is copied into a std::string because this map's find takes its
// own key type, not a string_view.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A complete, valid OSPFv2 record after defaults.
CollectorConfig OSPFv2Record() {
  // The fields set by hand are those without a default; the intervals, MTU, TTL, area type and
  // authentication type are left to ApplyDefaults.
  CollectorConfig c;
  c.Collector.ID = "c1";
  c.Collector.ProtocolInstance.Protocol = "ospfv2";
  c.OSPF.RouterID = "10.255.0.1";
  c.OSPF.Area = "0.0.0.0";
  c.OSPF.Interface.Name = "gre-lab";
  c.OSPF.Interface.IP = "10.254.0.1/30";
  c.OSPF.Interface.Peer = "10.254.0.2";
  c.GRE.Local = "192.0.2.1";
  c.GRE.Remote = "192.0.2.2";
  // This must come before the record is validated: the hello interval, for example, is still 0
  // here, outside the accepted 1 to 65535, and becomes 10.
  c.ApplyDefaults();
  return c;
}

// Starts from the OSPFv2 record with its defaults already filled and swaps only what the protocol
// demands: the protocol name and IPv6 tunnel addresses. The GRE endpoints stay IPv4, because the
// underlay family is independent of the family inside the tunnel. The address family also stays
// "ipv4".
CollectorConfig OSPFv3Record() {
  CollectorConfig c = OSPFv2Record();
  c.Collector.ProtocolInstance.Protocol = "ospfv3";
  c.OSPF.Interface.IP = "fe80::1/64";
  c.OSPF.Interface.Peer = "fe80::2";
  return c;
}

CollectorConfig ISISRecord() {
  CollectorConfig c;
  c.Collector.ID = "c2";
  c.Collector.ProtocolInstance.Protocol = "isis";
  // Ten bytes once the dots are dropped (1 + 2 + 6 + 1), inside the accepted 8 to 20, and ending
  // in the required selector 00. The NET refusals further down each break one of these rules.
  c.ISIS.NET = "49.0001.1921.6800.1001.00";
  c.ISIS.Interface.Name = "isis-lab";
  c.ISIS.Interface.IP = "10.254.0.1/30";
  c.GRE.Local = "192.0.2.1";
  c.GRE.Remote = "192.0.2.2";
  // Set by hand because ApplyISISDefaults covers the IS-IS fields and the address family; the TTL
  // default of 255 belongs to ApplyDefaults.
  c.GRE.TTL = 255;
  c.ApplyISISDefaults();
  return c;
}

// The refusal tests rest on this one. Only if the untouched records pass can a later refusal be
// blamed on the single change a case makes.
TEST(CollectorConfig, SampleRecordsAreValid) {
  EXPECT_TRUE(OSPFv2Record().Validate());
  EXPECT_TRUE(OSPFv3Record().Validate());
  EXPECT_TRUE(ISISRecord().Validate());
}

TEST(CollectorConfig, ValidateRefusesNamingTheKey) {
  struct Case {
    const char* name;
    // A function rather than a finished record, so that each case starts from a fresh copy and no
    // change leaks into the next case.
    std::function<CollectorConfig()> base;
    std::function<void(CollectorConfig&)> change;
    // The whole message, not a fragment: it must name the YAML key, and rewording it in the
    // validator means changing it here too.
    std::string want;
  };
  const Case cases[] = {
      {"id missing", OSPFv2Record, [](auto& c) { c.Collector.ID = ""; }, "collector.id is required"},
      {"id missing (OSPFv3)", OSPFv3Record, [](auto& c) { c.Collector.ID = ""; }, "collector.id is required"},
      {"id missing (IS-IS)", ISISRecord, [](auto& c) { c.Collector.ID = ""; }, "collector.id is required"},
      {"bus URL scheme", OSPFv2Record, [](auto& c) { c.NATS.URL = "http://127.0.0.1:4222"; },
       "nats.url: the scheme \"http\" is not nats:// or tls://"},
      {"bus URL scheme (IS-IS)", ISISRecord, [](auto& c) { c.NATS.URL = "ws://u:pw@127.0.0.1:4222"; },
       "nats.url: the scheme \"ws\" is not nats:// or tls://"},
      {"bus URL port", OSPFv2Record, [](auto& c) { c.NATS.URL = "nats://127.0.0.1:99999"; },
       "nats.url does not name a server as host or host:port"},
      {"router id missing", OSPFv2Record, [](auto& c) { c.OSPF.RouterID = ""; }, "ospf.router_id is required"},
      {"router id not IPv4", OSPFv2Record, [](auto& c) { c.OSPF.RouterID = "fe80::1"; },
       "ospf.router_id: \"fe80::1\" is not an IPv4 address"},
      {"area missing", OSPFv2Record, [](auto& c) { c.OSPF.Area = ""; }, "ospf.area is required"},
      {"area not an ID", OSPFv2Record, [](auto& c) { c.OSPF.Area = "backbone"; },
       "ospf.area: \"backbone\" is not an area ID (dotted IPv4 or a 32-bit number)"},
      {"area type", OSPFv2Record, [](auto& c) { c.OSPF.AreaType = "STUB"; },
       "ospf.area_type: \"STUB\" is not one of normal, stub, nssa, totally_stub, totally_nssa"},
      {"interface name missing", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Name = ""; },
       "ospf.interface.name is required"},
      {"gre0", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Name = "gre0"; },
       "ospf.interface.name: \"gre0\" is the kernel's fallback GRE device; choose another name"},
      {"name too long", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Name = "gre-0123456789ab"; },
       "ospf.interface.name: \"gre-0123456789ab\" is longer than 15 bytes"},
      {"name with slash", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Name = "../x"; },
       "ospf.interface.name: \"../x\" is not a valid interface name"},
      {"name dotdot", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Name = ".."; },
       "ospf.interface.name: \"..\" is not a valid interface name"},
      {"ip missing", OSPFv2Record, [](auto& c) { c.OSPF.Interface.IP = ""; }, "ospf.interface.ip is required"},
      {"ip without prefix", OSPFv2Record, [](auto& c) { c.OSPF.Interface.IP = "10.254.0.1"; },
       "ospf.interface.ip: \"10.254.0.1\" is not a CIDR address (e.g. 10.254.0.1/30)"},
      {"ip prefix too long", OSPFv2Record, [](auto& c) { c.OSPF.Interface.IP = "10.254.0.1/33"; },
       "ospf.interface.ip: \"10.254.0.1/33\" is not a CIDR address (e.g. 10.254.0.1/30)"},
      {"ip IPv6 for OSPFv2", OSPFv2Record, [](auto& c) { c.OSPF.Interface.IP = "fe80::1/64"; },
       "ospf.interface.ip: \"fe80::1/64\" must be IPv4 for OSPFv2"},
      {"ip IPv4 for OSPFv3", OSPFv3Record, [](auto& c) { c.OSPF.Interface.IP = "10.254.0.1/30"; },
       "ospf.interface.ip: \"10.254.0.1/30\" must be IPv6 for OSPFv3 (e.g. fe80::1/64)"},
      {"ip mapped IPv4 for OSPFv3", OSPFv3Record, [](auto& c) { c.OSPF.Interface.IP = "::ffff:10.0.0.1/126"; },
       "ospf.interface.ip: \"::ffff:10.0.0.1/126\" must be IPv6 for OSPFv3 (e.g. fe80::1/64)"},
      {"peer IPv4 for OSPFv3", OSPFv3Record, [](auto& c) { c.OSPF.Interface.Peer = "10.254.0.2"; },
       "ospf.interface.peer: \"10.254.0.2\" must be IPv6 for OSPFv3"},
      {"peer not an address", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Peer = "router"; },
       "ospf.interface.peer: \"router\" is not an IPv4 address"},
      {"hello zero", OSPFv2Record, [](auto& c) { c.OSPF.Interface.HelloInterval = -1; },
       "ospf.interface.hello_interval must be between 1 and 65535"},
      {"hello too large", OSPFv2Record, [](auto& c) { c.OSPF.Interface.HelloInterval = 70000; },
       "ospf.interface.hello_interval must be between 1 and 65535"},
      {"dead not above hello", OSPFv2Record, [](auto& c) { c.OSPF.Interface.DeadInterval = 10; },
       "ospf.interface.dead_interval must be greater than ospf.interface.hello_interval"},
      {"retransmit", OSPFv2Record, [](auto& c) { c.OSPF.Interface.RetransmitInterval = -5; },
       "ospf.interface.retransmit_interval must be between 1 and 65535"},
      {"priority", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Priority = 256; },
       "ospf.interface.priority must be between 0 and 255"},
      {"mtu", OSPFv2Record, [](auto& c) { c.OSPF.Interface.MTU = 70000; },
       "ospf.interface.mtu must be between 1 and 65535"},
      {"auth for OSPFv3", OSPFv3Record, [](auto& c) { c.OSPF.Authentication.Type = "md5"; },
       "ospf.authentication.type: \"md5\" is not supported for OSPFv3; use \"none\""},
      {"auth type", OSPFv2Record, [](auto& c) { c.OSPF.Authentication.Type = "sha1"; },
       "ospf.authentication.type: \"sha1\" is not one of none, simple, md5"},
      {"simple without password", OSPFv2Record, [](auto& c) { c.OSPF.Authentication.Type = "simple"; },
       "ospf.authentication.password is required for simple authentication"},
      {"md5 without key", OSPFv2Record, [](auto& c) { c.OSPF.Authentication.Type = "md5"; },
       "ospf.authentication.key is required for md5 authentication"},
      {"md5 key id", OSPFv2Record,
       [](auto& c) {
         c.OSPF.Authentication.Type = "md5";
         // The key is filled in so that the missing-key refusal cannot answer in place of the
         // range check on the key ID, where 256 is one too many.
         c.OSPF.Authentication.Key = "k";
         c.OSPF.Authentication.KeyID = 256;
       },
       "ospf.authentication.key_id must be between 0 and 255"},
      {"md5 algorithm", OSPFv2Record,
       [](auto& c) {
         c.OSPF.Authentication.Type = "md5";
         // A key is present here as well, which leaves the algorithm as the only thing to refuse.
         c.OSPF.Authentication.Key = "k";
         c.OSPF.Authentication.Algorithm = "sha1";
       },
       "ospf.authentication.algorithm: \"sha1\" is not one of md5, sha256, sha384, sha512"},
      {"gre local missing", OSPFv2Record, [](auto& c) { c.GRE.Local = ""; }, "gre.local is required"},
      {"gre local bad", OSPFv2Record, [](auto& c) { c.GRE.Local = "192.0.2.300"; },
       "gre.local: \"192.0.2.300\" is not an IP address"},
      {"gre remote bad", OSPFv2Record, [](auto& c) { c.GRE.Remote = "router.example"; },
       "gre.remote: \"router.example\" is not an IP address"},
      {"gre families", OSPFv2Record, [](auto& c) { c.GRE.Remote = "2001:db8::2"; },
       "gre.local \"192.0.2.1\" and gre.remote \"2001:db8::2\" must be of the same address family"},
      {"gre ttl", OSPFv2Record, [](auto& c) { c.GRE.TTL = 256; }, "gre.ttl must be between 1 and 255"},
      {"net missing", ISISRecord, [](auto& c) { c.ISIS.NET = ""; }, "isis.net is required"},
      {"net not hex", ISISRecord, [](auto& c) { c.ISIS.NET = "49.0001.1921.6800.100g.00"; },
       "isis.net: \"49.0001.1921.6800.100g.00\" is not a valid NET: it holds a character that is not a "
       "hexadecimal digit or a dot"},
      {"net odd", ISISRecord, [](auto& c) { c.ISIS.NET = "49.0001.1921.6800.1001.0"; },
       "isis.net: \"49.0001.1921.6800.1001.0\" is not a valid NET: it has an odd number of hexadecimal digits"},
      {"net short", ISISRecord, [](auto& c) { c.ISIS.NET = "1921.6800.1001.00"; },
       "isis.net: \"1921.6800.1001.00\" is not a valid NET: it is shorter than 8 bytes"},
      {"net selector", ISISRecord, [](auto& c) { c.ISIS.NET = "49.0001.1921.6800.1001.01"; },
       "isis.net: \"49.0001.1921.6800.1001.01\" is not a valid NET: it does not end in the selector 00"},
      {"net long", ISISRecord,
       [](auto& c) { c.ISIS.NET = "49.0001.0203.0405.0607.0809.1011.1213.1921.6800.1001.00"; },
       "isis.net: \"49.0001.0203.0405.0607.0809.1011.1213.1921.6800.1001.00\" is not a valid NET: it is "
       "longer than 20 bytes"},
      {"level", ISISRecord, [](auto& c) { c.ISIS.Level = "level-3"; },
       "isis.level: \"level-3\" is not one of level-1, level-2, level-1-2"},
      {"isis interface name", ISISRecord, [](auto& c) { c.ISIS.Interface.Name = ""; },
       "isis.interface.name is required"},
      {"isis interface ip", ISISRecord, [](auto& c) { c.ISIS.Interface.IP = "10.254.0.1"; },
       "isis.interface.ip: \"10.254.0.1\" is not a CIDR address (e.g. 10.254.0.1/30)"},
      {"isis hello", ISISRecord, [](auto& c) { c.ISIS.Interface.HelloInterval = 0; },
       "isis.interface.hello_interval must be between 1 and 65535"},
      {"isis hold multiplier", ISISRecord, [](auto& c) { c.ISIS.Interface.HoldMultiplier = -1; },
       "isis.interface.hold_multiplier must be at least 1"},
      {"isis hold time", ISISRecord,
       [](auto& c) {
         // Each value is acceptable alone, but 30000 times 3 is 90000 seconds, above the limit of
         // 65535, so only the check on the product can catch this.
         c.ISIS.Interface.HelloInterval = 30000;
         c.ISIS.Interface.HoldMultiplier = 3;
       },
       "the hold time (isis.interface.hello_interval times isis.interface.hold_multiplier) must not exceed "
       "65535 seconds"},
      {"isis auth type", ISISRecord, [](auto& c) { c.ISIS.Authentication.Type = "hmac-md5"; },
       "isis.authentication.type: \"hmac-md5\" is not one of none, md5, hmac-sha-256"},
      {"isis md5 key", ISISRecord, [](auto& c) { c.ISIS.Authentication.Type = "md5"; },
       "isis.authentication.key is required for md5 authentication"},
      {"isis hmac key", ISISRecord, [](auto& c) { c.ISIS.Authentication.Type = "hmac-sha-256"; },
       "isis.authentication.key is required for hmac-sha-256 authentication"},
      {"isis key id", ISISRecord,
       [](auto& c) {
         c.ISIS.Authentication.Type = "md5";
         c.ISIS.Authentication.Key = "k";
         // One above the IS-IS maximum of 65535. The OSPF key ID has a much smaller range, ending
         // at 255, so the two checks cannot share a bound.
         c.ISIS.Authentication.KeyID = 65536;
       },
       "isis.authentication.key_id must be between 0 and 65535"},
      {"isis gre bad", ISISRecord, [](auto& c) { c.GRE.Remote = "x"; }, "gre.remote: \"x\" is not an IP address"},
      {"isis gre families", ISISRecord, [](auto& c) { c.GRE.Local = "2001:db8::1"; },
       "gre.local \"2001:db8::1\" and gre.remote \"192.0.2.2\" must be of the same address family"},
  };
  for (const Case& c : cases) {
    CollectorConfig cfg = c.base();
    c.change(cfg);
    // Defaults are not applied again after the change. That is what lets an IS-IS hello interval
    // of 0 reach the range check; another ApplyISISDefaults would turn it back into 10 and hide
    // the case.
    auto st = cfg.Validate();
    // ASSERT rather than EXPECT, because the next lines read the error, which exists only for a
    // refusal. It leaves the test at the first record accepted by mistake, so later cases do not
    // run then.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), Code::kInvalid) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

// The counterpart of the refusals: unusual but legal records that a stricter validator could
// reject by accident.
TEST(CollectorConfig, ValidateAcceptsTheOtherForms) {
  struct Case {
    const char* name;
    std::function<CollectorConfig()> base;
    std::function<void(CollectorConfig&)> change;
  };
  // The decimal area is put in after ApplyDefaults has run, so it is still "4294967295" when
  // checked: Validate itself has to accept the number form, not just the dotted one. An empty peer
  // passes, while a peer that is given must be an address. For IS-IS a garbage OSPF router ID does
  // no harm, because that section is not checked for this protocol.
  const Case cases[] = {
      {"decimal area", OSPFv2Record, [](auto& c) { c.OSPF.Area = "4294967295"; }},
      {"no peer", OSPFv2Record, [](auto& c) { c.OSPF.Interface.Peer = ""; }},
      {"each area type", OSPFv2Record, [](auto& c) { c.OSPF.AreaType = "totally_nssa"; }},
      {"simple auth", OSPFv2Record,
       [](auto& c) {
         c.OSPF.Authentication.Type = "simple";
         c.OSPF.Authentication.Password = "pw";
       }},
      {"hmac-sha", OSPFv2Record,
       [](auto& c) {
         c.OSPF.Authentication.Type = "md5";
         c.OSPF.Authentication.Key = "k";
         // The type stays "md5" while the algorithm picks HMAC-SHA, so "sha512" belongs in this
         // field and would be refused as a type.
         c.OSPF.Authentication.Algorithm = "sha512";
       }},
      {"IPv6 underlay", OSPFv3Record,
       [](auto& c) {
         // Both ends change together, since a pair of mixed families is refused.
         c.GRE.Local = "2001:db8::1";
         c.GRE.Remote = "2001:db8::2";
       }},
      {"IS-IS manager address family", ISISRecord, [](auto& c) { c.Collector.ProtocolInstance.AddressFamily = "multi"; }},
      {"IS-IS level-1-2 with hmac", ISISRecord,
       [](auto& c) {
         c.ISIS.Level = "level-1-2";
         c.ISIS.Authentication.Type = "hmac-sha-256";
         c.ISIS.Authentication.Key = "k";
       }},
      {"IS-IS ignores the ospf section", ISISRecord, [](auto& c) { c.OSPF.RouterID = "garbage"; }},
  };
  for (const Case& c : cases) {
    CollectorConfig cfg = c.base();
    c.change(cfg);
    auto st = cfg.Validate();
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a record that passed.
    EXPECT_TRUE(st) << c.name << ": " << st.error().message();
  }
}

TEST(CollectorConfig, ApplyDefaultsFillsOnlyEmptyFields) {
  CollectorConfig empty;
  empty.OSPF.Area = "1";
  empty.ApplyDefaults();
  EXPECT_EQ(empty.OSPF.AreaType, "normal");
  EXPECT_EQ(empty.OSPF.Area, "0.0.0.1");
  EXPECT_EQ(empty.OSPF.Interface.HelloInterval, 10);
  EXPECT_EQ(empty.OSPF.Interface.DeadInterval, 40);
  EXPECT_EQ(empty.OSPF.Interface.RetransmitInterval, 5);
  EXPECT_EQ(empty.OSPF.Interface.Cost, 1000);
  // Priority has no default: 0 is a legal value, and the record could not tell it from a field
  // left out.
  EXPECT_EQ(empty.OSPF.Interface.Priority, 0);
  EXPECT_EQ(empty.OSPF.Interface.MTU, 1476);
  EXPECT_EQ(empty.OSPF.Authentication.Type, "none");
  EXPECT_EQ(empty.Collector.ProtocolInstance.AddressFamily, "ipv4");
  EXPECT_EQ(empty.GRE.TTL, 255);
  EXPECT_EQ(empty.Logging.Level, "info");
  EXPECT_EQ(empty.Logging.Format, "text");

  // The preset values differ from the defaults, so a default that overwrote one of them would
  // show.
  CollectorConfig set;
  set.OSPF.AreaType = "stub";
  set.OSPF.Interface.HelloInterval = 3;
  set.OSPF.Interface.DeadInterval = 12;
  set.OSPF.Interface.MTU = 1400;
  set.Collector.ProtocolInstance.AddressFamily = "ipv6";
  set.GRE.TTL = 64;
  set.Logging.Format = "json";
  set.ApplyDefaults();
  EXPECT_EQ(set.OSPF.AreaType, "stub");
  EXPECT_EQ(set.OSPF.Interface.HelloInterval, 3);
  EXPECT_EQ(set.OSPF.Interface.DeadInterval, 12);
  EXPECT_EQ(set.OSPF.Interface.MTU, 1400);
  EXPECT_EQ(set.OSPF.Area, "");
  EXPECT_EQ(set.Collector.ProtocolInstance.AddressFamily, "ipv6");
  EXPECT_EQ(set.GRE.TTL, 64);
  EXPECT_EQ(set.Logging.Format, "json");
}

TEST(CollectorConfig, ApplyISISDefaults) {
  CollectorConfig empty;
  empty.ApplyISISDefaults();
  EXPECT_EQ(empty.ISIS.Level, "level-2");
  EXPECT_EQ(empty.ISIS.Interface.HelloInterval, 10);
  EXPECT_EQ(empty.ISIS.Interface.HoldMultiplier, 3);
  EXPECT_EQ(empty.ISIS.Interface.Metric, 16777215u);
  EXPECT_EQ(empty.ISIS.Interface.MTU, 4000);
  EXPECT_EQ(empty.ISIS.Authentication.Type, "none");
  // With type "none" the key ID stays 0; the default of 1 applies only once a real type is chosen,
  // as the next record shows.
  EXPECT_EQ(empty.ISIS.Authentication.KeyID, 0);
  EXPECT_EQ(empty.Collector.ProtocolInstance.AddressFamily, "ipv4");

  CollectorConfig md5;
  md5.ISIS.Authentication.Type = "md5";
  md5.ApplyISISDefaults();
  EXPECT_EQ(md5.ISIS.Authentication.KeyID, 1);

  // Values already present must survive, including a key ID other than 1 and an address family
  // other than "ipv4".
  CollectorConfig keyed;
  keyed.ISIS.Level = "level-1";
  keyed.ISIS.Authentication.Type = "hmac-sha-256";
  keyed.ISIS.Authentication.KeyID = 7;
  keyed.Collector.ProtocolInstance.AddressFamily = "multi";
  keyed.ApplyISISDefaults();
  EXPECT_EQ(keyed.ISIS.Level, "level-1");
  EXPECT_EQ(keyed.ISIS.Authentication.KeyID, 7);
  EXPECT_EQ(keyed.Collector.ProtocolInstance.AddressFamily, "multi");
}

TEST(CollectorConfig, NormalizeAreaID) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.1", "0.0.0.1"}, {"1", "0.0.0.1"},     {"0", "0.0.0.0"},
      {"01", "0.0.0.1"},      {"4294967295", "255.255.255.255"},
      {"4294967296", "4294967296"}, {"99999999999", "99999999999"},
      {"-1", "-1"},           {"1.2.3", "1.2.3"},   {"backbone", "backbone"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAreaID(in), want) << in;
}

TEST(CollectorConfig, AddressHelpers) {
  struct Case {
    std::string text;
    uint32_t want;
  };
  const Case ids[] = {
      {"10.0.0.1", 0x0A000001}, {"255.255.255.255", 0xFFFFFFFF}, {"::ffff:10.0.0.1", 0x0A000001},
      {"fe80::1", 0},           {"", 0},                         {"1", 0}, {"x", 0},
  };
  for (const Case& c : ids) {
    CollectorConfig cfg;
    cfg.OSPF.RouterID = c.text;
    cfg.OSPF.Area = c.text;
    EXPECT_EQ(cfg.RouterIDAsUint32(), c.want) << c.text;
    EXPECT_EQ(cfg.AreaIDAsUint32(), c.want) << c.text;
  }

  struct MaskCase {
    std::string ip;
    std::vector<uint8_t> want;
  };
  // The /64 mask as 16 bytes: the first 8 are 0xFF and the rest stay 0.
  std::vector<uint8_t> v6_64(16, 0);
  for (int i = 0; i < 8; ++i) v6_64[i] = 0xFF;
  const MaskCase masks[] = {
      {"10.254.0.1/30", {255, 255, 255, 252}}, {"10.0.0.1/24", {255, 255, 255, 0}},
      {"10.0.0.1/19", {255, 255, 224, 0}},     {"10.0.0.1/0", {0, 0, 0, 0}},
      {"fe80::1/64", v6_64},                   {"not an address", {255, 255, 255, 252}},
      {"10.0.0.1", {255, 255, 255, 252}},
  };
  for (const MaskCase& m : masks) {
    CollectorConfig cfg;
    cfg.OSPF.Interface.IP = m.ip;
    EXPECT_EQ(cfg.NetworkMask(), m.want) << m.ip;
  }
}

TEST(CollectorConfig, ProtocolAndAreaHelpers) {
  struct Case {
    std::string area_type;
    bool stub, nssa;
  };
  // The "totally_" variants count as their base kind, and no type is both stub and NSSA. An empty
  // type, as before defaults are applied, is neither.
  const Case types[] = {{"normal", false, false}, {"stub", true, false}, {"totally_stub", true, false},
                        {"nssa", false, true},    {"totally_nssa", false, true}, {"", false, false}};
  for (const Case& t : types) {
    CollectorConfig cfg;
    cfg.OSPF.AreaType = t.area_type;
    EXPECT_EQ(cfg.IsStubArea(), t.stub) << t.area_type;
    EXPECT_EQ(cfg.IsNSSA(), t.nssa) << t.area_type;
  }
  // The comparison is exact and case-sensitive: "IPv4" yields 0, just as an empty family does, so
  // the instance ID is right only after the default family has been filled in.
  const std::pair<std::string, uint8_t> families[] = {{"ipv4", 64}, {"ipv6", 0}, {"IPv4", 0}, {"", 0}};
  for (const auto& [family, want] : families) {
    CollectorConfig cfg;
    cfg.Collector.ProtocolInstance.AddressFamily = family;
    EXPECT_EQ(cfg.InstanceID(), want) << family;
  }
  const std::pair<std::string, bool> protocols[] = {{"ospfv3", true}, {"OSPFv3", false}, {"ospfv2", false}, {"", false}};
  for (const auto& [protocol, want] : protocols) {
    CollectorConfig cfg;
    cfg.Collector.ProtocolInstance.Protocol = protocol;
    EXPECT_EQ(cfg.IsOSPFv3(), want) << protocol;
  }
}

// The tests below find pieces of this text literally, so spacing, indentation and values are part
// of their contract. The gre section must stay last and end in a newline: one test appends an
// indented key to extend it, another appends a new top-level section.
constexpr const char* kOSPFFile = R"(
collector:
  id: lab-1
  network: lab
  autonomous_system: 65001
  routing_domain: core
  protocol_instance:
    protocol: ospfv2
    process_id: 7
ospf:
  router_id: 10.255.0.1
  area: 0
  interface:
    name: gre-lab
    ip: 10.254.0.1/30
    peer: 10.254.0.2
gre:
  manage: true
  local: 192.0.2.1
  remote: 192.0.2.2
)";

TEST(LoadCollectorConfig, ReadsDefaultsAndValidates) {
  // The lookup is empty, so a variable set on the machine running the test cannot leak in.
  auto cfg = LoadCollectorConfigText(kOSPFFile, MapEnv({}));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Collector.AutonomousSystem, 65001u);
  // Written as a bare number in the YAML, the process ID reads back as text.
  EXPECT_EQ(cfg->Collector.ProtocolInstance.ProcessID.String(), "7");
  // The file says 0; loading applies the defaults, which turn it into dotted form before
  // validation.
  EXPECT_EQ(cfg->OSPF.Area, "0.0.0.0");
  EXPECT_EQ(cfg->AreaIDAsUint32(), 0u);
  EXPECT_EQ(cfg->RouterIDAsUint32(), 0x0AFF0001u);
  EXPECT_EQ(cfg->OSPF.Interface.DeadInterval, 40);
  EXPECT_TRUE(cfg->GRE.Manage);
  EXPECT_EQ(cfg->Logging.Format, "text");

  // The same file with a text process ID and an IS-IS section left empty.
  std::string text = kOSPFFile;
  // 13 is the length of "process_id: 7". The quotes make the new value a YAML text, the other form
  // a process ID may take.
  text.replace(text.find("process_id: 7"), 13, "process_id: \"core-1\"");
  auto named = LoadCollectorConfigText(text, MapEnv({}));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Collector.ProtocolInstance.ProcessID.String(), "core-1");
}

TEST(LoadCollectorConfig, BadFilesAreRefusedNamingTheKey) {
  struct Case {
    std::string from, to, want;
  };
  // The replacements keep the YAML well formed, so the refusal comes from the reader or the
  // validator and not from a syntax error. "ospf: 3\nx:" turns ospf into a number and hands its
  // former children to x; the message must still be about ospf. A misspelt key such as
  // helo_interval is an error, not silently ignored. The last three id cases separate a missing
  // id, an empty one and one left empty by an unset variable, where the message also names the
  // variable.
  const Case cases[] = {
      {"autonomous_system: 65001", "autonomous_system: -1",
       "collector.autonomous_system must be an unsigned 32-bit integer"},
      {"autonomous_system: 65001", "autonomous_system: 4294967296",
       "collector.autonomous_system must be an unsigned 32-bit integer"},
      {"process_id: 7", "process_id: {a: 1}", "collector.protocol_instance.process_id must be a text or a number"},
      {"    peer: 10.254.0.2", "    peer: 10.254.0.2\n    helo_interval: 5",
       "unknown key \"ospf.interface.helo_interval\""},
      {"  manage: true", "  manage: sometimes", "gre.manage must be true or false"},
      {"ospf:", "ospf: 3\nx:", "ospf must be a mapping"},
      {"  area: 0", "  area: 0.0.0.0.0", "ospf.area: \"0.0.0.0.0\" is not an area ID (dotted IPv4 or a 32-bit number)"},
      {"    name: gre-lab", "    name: gre0", "ospf.interface.name: \"gre0\" is the kernel's fallback GRE device; choose another name"},
      {"gre:", "logging:\n  level: info\n  max_rate: 5\ngre:", "unknown key \"logging.max_rate\""},
      {"  id: lab-1\n", "", "collector.id is required"},
      {"  id: lab-1", "  id: \"\"", "collector.id is required"},
      {"  id: lab-1", "  id: ${COLLECTOR_ID}", "collector.id is required (the environment variable COLLECTOR_ID is not set)"},
      {"gre:", "nats:\n  url: \"http://127.0.0.1:4222\"\ngre:", "nats.url: the scheme \"http\" is not nats:// or tls://"},
  };
  for (const Case& c : cases) {
    std::string text = kOSPFFile;
    auto at = text.find(c.from);
    // Guards against a sample edited without its cases: replace would throw std::out_of_range for
    // npos, whereas this names the text that was not found.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    auto cfg = LoadCollectorConfigText(text, MapEnv({}));
    ASSERT_FALSE(cfg) << c.to;
    EXPECT_EQ(cfg.error().message(), c.want) << c.to;
  }
}

// The collector may run without a bus (no nats section); it is checked when given,
// and an unset variable is reported by name.
TEST(LoadCollectorConfig, BusIsOptionalAndUnsetVariablesAreNamed) {
  std::vector<std::string> unset;
  auto cfg = LoadCollectorConfigText(kOSPFFile, MapEnv({}), &unset);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->NATS.URL, "");
  EXPECT_TRUE(unset.empty());

  // BUS is unset but carries a default after ":-", so it resolves and is not reported. BUS_TOKEN
  // has none, so it is reported, yet loading still succeeds because the token is not required.
  std::string text = std::string(kOSPFFile) + "nats:\n  url: ${BUS:-nats://127.0.0.1:4222}\n  token: ${BUS_TOKEN}\n";
  cfg = LoadCollectorConfigText(text, MapEnv({}), &unset);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->NATS.URL, "nats://127.0.0.1:4222");
  // Comparing the whole list also proves that BUS is absent from it.
  EXPECT_EQ(unset, std::vector<std::string>{"BUS_TOKEN"});
}

TEST(LoadCollectorConfig, SecretsStayOutOfErrors) {
  const std::string key = "K3y-S3cret-Value";
  std::string text = kOSPFFile;
  text += "  ttl: ${KEY}\n";  // a secret mistakenly wired to a number
  auto cfg = LoadCollectorConfigText(text, MapEnv({{"KEY", key}}));
  ASSERT_FALSE(cfg);
  // Messages for wrong number types name the key and the expected type without quoting the value,
  // so the expanded secret does not show.
  EXPECT_EQ(cfg.error().message(), "gre.ttl must be a 32-bit integer");

  text = kOSPFFile;
  // The first match is the peer address, as the interface address ends in .1/30; 10 is the length
  // of the replaced text.
  text.replace(text.find("10.254.0.2"), 10, "${KEY}");  // and to an address
  cfg = LoadCollectorConfigText(text, MapEnv({{"KEY", key}}));
  ASSERT_FALSE(cfg);
  // Address messages do quote the input, but here as the placeholder written in the file, not as
  // its expansion. Comparing the full message proves that the secret appears nowhere in it.
  EXPECT_EQ(cfg.error().message(), "ospf.interface.peer: \"${KEY}\" is not an IPv4 address");
}

}  // namespace
}  // namespace lantix::config
