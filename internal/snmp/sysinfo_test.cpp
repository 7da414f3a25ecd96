/*
 * Checks the sysDescr parsers and the interface-name helpers with tables of literal strings, and
 * the entity read against a real snmpd. The table tests need no network. The entity tests start an
 * agent, connect a session to it and compare the whole EntityInfo, so a wrongly filled field fails
 * as well as a missing one. Before the first test, a global environment moves the process into a
 * private network namespace, which the agents and sessions started later inherit.
 */
#include "internal/snmp/sysinfo.h"

#include <gtest/gtest.h>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmp {

// Readable failures.
void PrintTo(const SysDescrInfo& i, std::ostream* os) { *os << "{" << i.Vendor << " | " << i.OSFamily << " | " << i.Version << "}"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in EntityInfo's own
// namespace; inside the unnamed namespace below it would not be found.
void PrintTo(const EntityInfo& i, std::ostream* os) { *os << "{" << i.Model << " | " << i.SoftwareRevision << "}"; }

namespace {

// Does nothing without snmpd, so the string tests still run on a machine that lacks it. A failure
// to enter the namespace is recorded here as a test failure.
class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!snmptest::SnmpdAvailable()) return;
    auto st = snmptest::EnterPrivateNetns();
    if (!st) ADD_FAILURE() << st.error().message();
  }
};
// The variable exists only for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const kNetnsEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

// The rows also fix which test wins when several vendors' words occur. The ISR row is IOS-XE only
// because of "IOSD" in its image name, and "Nexus 3048" needs no "Cisco". In the row naming both
// Cisco and Arista, the vendor is Cisco but the version is "1.0", because the first "version" in
// the text counts.
TEST(ParseSysDescrTest, Vendors) {
  struct Case {
    const char* descr;
    SysDescrInfo want;
  } cases[] = {
      {"Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 15.0(2)SE11, RELEASE SOFTWARE (fc3)",
       {"Cisco", "IOS", "15.0(2)SE11"}},
      {"Cisco IOS XR Software (Cisco ASR9K Series),  Version 6.5.3[Default]\r\nCopyright (c) 2019 by Cisco Systems",
       {"Cisco", "IOS-XR", "6.5.3[Default]"}},
      {"Cisco IOS Software [Bengaluru], ISR Software (X86_64_LINUX_IOSD-UNIVERSALK9-M), Version 17.6.4, RELEASE "
       "SOFTWARE (fc1)",
       {"Cisco", "IOS-XE", "17.6.4"}},
      {"Cisco IOS-XE software, Version 16.09.04 RELEASE", {"Cisco", "IOS-XE", "16.09.04"}},
      {"Cisco NX-OS(tm) n9000, Software (n9000-dk9), version 9.3(8), RELEASE SOFTWARE", {"Cisco", "NX-OS", "9.3(8)"}},
      {"Nexus 3048 Chassis, version: 7.0(3)I7(9)", {"Cisco", "NX-OS", "7.0(3)I7(9)"}},
      {"Arista Networks EOS version 4.28.3M running on an Arista Networks DCS-7050SX3-48YC8",
       {"Arista", "EOS", "4.28.3M"}},
      {"Arista DCS-7280 version 4.30.1F", {"Arista", "EOS", "4.30.1F"}},
      {"Juniper Networks, Inc. mx480 internet router, kernel JUNOS 15.1R7.9, Build date: 2019",
       {"Juniper", "JunOS", "15.1R7.9"}},
      {"Juniper Networks, Inc. srx300", {"Juniper", "JunOS", ""}},
      {"TiMOS-B-20.10.R12 both/x86_64 Nokia 7750 SR", {"Nokia", "SR OS", "TiMOS-B-20.10.R12"}},
      {"Nokia 7250 IXR TiMOS-C-22.2.R1", {"Nokia", "SR OS", "TiMOS-C-22.2.R1"}},
      {"RouterOS 7.11.2 (stable)", {"MikroTik", "RouterOS", "7.11.2"}},
      {"MikroTik RouterOS CCR2004", {"MikroTik", "RouterOS", "CCR2004"}},
      {"Huawei VRP V200R019C10", {"Huawei", "VRP", "V200R019C10"}},
      {"Huawei Versatile Routing Platform Software\r\nVRP (R) software, Version 8.180 (NE40E V800R011C00SPC607B607)",
       {"Huawei", "VRP", "8.180 (NE40E V800R011C00SPC607B607)"}},
      {"Huawei VRP platform", {"Huawei", "VRP", ""}},
      {"Linux fw01 5.15.0", {"Linux", "", ""}},
      {"   ", {"", "", ""}},
      {"", {"", "", ""}},
      // Cisco's tests come first.
      {"Cisco IOS Software with Arista EOS version 1.0, Version 15.1", {"Cisco", "IOS", "1.0"}},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, which would otherwise show only the two results.
    SCOPED_TRACE(c.descr);
    EXPECT_EQ(ParseSysDescr(c.descr), c.want);
  }
}

// Calls the helpers directly, so their results are seen before ParseSysDescr cleans them. The
// table holds finished results: all calls run while it is built, before the first comparison.
TEST(ParseSysDescrTest, VersionHelpers) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {cleanSoftwareVersion(""), ""},
      {cleanSoftwareVersion("15.2(4)M7 RELEASE SOFTWARE (fc2)"), "15.2(4)M7"},
      {cleanSoftwareVersion("4.28.3M running on an Arista"), "4.28.3M"},
      {cleanSoftwareVersion("16.09.04 RELEASE"), "16.09.04"},
      {cleanSoftwareVersion(" RELEASE"), ""},  // exactly 8 characters, dropped whole
      {cleanSoftwareVersion("  17.3.1a  "), "17.3.1a"},
      {cleanSoftwareVersion("1.0 release software"), "1.0 release software"},  // case matters
      {extractVersion("x VERSION: 1.2, y", "Version"), "1.2"},
      {extractVersion("no keyword here", "Version"), ""},
      {extractVersion("Version", "Version"), ""},
      {extractJunosVersion("kernel JUNOS 21.4R3-S1.5 #0"), "21.4R3-S1.5"},
      {extractJunosVersion("JUNOS"), ""},
      {extractNokiaVersion("timos-only"), "timos-only"},
      {extractNokiaVersion("x TiMOS-B-1.0  "), "TiMOS-B-1.0"},
      {extractMikroTikVersion("routeros   6.49.10  "), "6.49.10"},
      {extractHuaweiVersion("VRP (R) software, abc V800R012, more"), "V800R012"},
      {extractHuaweiVersion("VRP V"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The Catalyst form wins over parentheses: "Catalyst 9300L" is returned although "(CAT9K_IOSXE)"
// follows. With "Catalyst L3" no digit follows the word, so the answer comes from
// "(cat4500e-ENTSERVICESK9-M)", in the case it was written.
TEST(ExtractCiscoModelTest, Models) {
  struct Case {
    const char* descr;
    const char* want;
  } cases[] = {
      {"Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 15.0(2)SE11", "C3750E"},
      {"Cisco IOS Software, Catalyst 9300L Switch Software (CAT9K_IOSXE), Version 17.3", "Catalyst 9300L"},
      {"Cisco IOS Software (fc1), Software (CAT4500-X), Version 15.2", "CAT4500"},
      {"Cisco IOS Software, Catalyst L3 Switch Software (cat4500e-ENTSERVICESK9-M)", "cat4500e"},
      {"Cisco IOS (C-X) (x1-Y) (C2960X-UNIVERSALK9-M)", "C2960X"},  // "C" alone and "x1" pass over
      {"Cisco IOS Software (C3900-UNIVERSALK9-M", ""},             // no closing parenthesis
      {"Cisco IOS Software, Version 15.1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descr);
    EXPECT_EQ(ExtractCiscoModel(c.descr), c.want);
  }
}

// Many type names end in "Ethernet", so the rows check that the whole type decides:
// "GigabitEthernet0/0/1" must give "Gi", not "Et". Names expected back unchanged are those already
// short, those in another vendor's style such as "ge-0/0/0", those in the wrong case, and a bare
// "Te" without a number.
TEST(AbbreviateTest, Names) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"GigabitEthernet0/0/1", "Gi0/0/1"},
      {"TenGigE0/0/0/1", "Te0/0/0/1"},
      {"TenGigabitEthernet1/1", "Te1/1"},
      {"FourHundredGigE0/0/0/0", "Fh0/0/0/0"},
      {"TwentyFiveGigE1/0/1", "Twe1/0/1"},
      {"HundredGigabitEthernet1/0/49", "Hu1/0/49"},
      {"FortyGigabitEthernet1/1/1", "Fo1/1/1"},
      {"FastEthernet0", "Fa0"},
      {"Ethernet1/1", "Et1/1"},
      {"Port-channel10", "Po10"},
      {"Management1", "Mgmt1"},
      {"AppGigabitEthernet1/0/1", "Ap1/0/1"},
      {"Vlan100", "Vl100"},
      {"Serial0/0/0:0", "Se0/0/0:0"},
      {"Virtual-Access2", "Vi2"},
      {"Tunnel-te1", "Tu-te1"},  // "Tu" followed by "n" is not short
      {"Gi0/1", "Gi0/1"},
      {"Lo0", "Lo0"},
      {"BDI10", "BDI10"},
      {"mgmt0", "mgmt0"},
      {"Te", "Te"},
      {"Gi/1", "Gi/1"},
      {"ge-0/0/0", "ge-0/0/0"},
      {"xe-1/0/0", "xe-1/0/0"},
      {"gigabitethernet0/1", "gigabitethernet0/1"},  // case-sensitive
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AbbreviateInterfaceName(c.name), c.want);
  }
}

// Covers long and short spellings of the same kind, such as "loopback0" and "Lo0", and words
// inside a longer name, as in "VoIP-Null0".
TEST(AbbreviateTest, BogusLinkInterfaces) {
  for (const char* name : {"Null0", "loopback0", "Tunnel1", "NVE1", "MgmtEth0/RP0/CPU0/0", "Embedded-Service-Engine0/0",
                           "Gi0/1--uplink", "Mask0", "VoIP-Null0", "ucse1/0/0", "AppGi1/0/1", "Lo0", "Nu0", "MA0"}) {
    EXPECT_TRUE(isBogusLinkInterface(name)) << name;
  }
  // Near misses: "Te1-1" has one hyphen where "Gi0/1--uplink" above has two, and an empty name is
  // not bogus.
  for (const char* name : {"GigabitEthernet0/1", "Vlan10", "Gi0/0/1", "Port-channel1", "xe-0/0/0", "", "Te1-1"}) {
    EXPECT_FALSE(isBogusLinkInterface(name)) << name;
  }
}

class EntityInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    // A fatal failure in SetUp keeps the test body from running, so no agent is started outside
    // the private namespace.
    ASSERT_TRUE(snmptest::EnterPrivateNetns());
  }
  // Port 0 selects the agent's own port. With no retries and a 500 ms timeout, a request to a
  // stopped agent fails quickly. The check is an EXPECT because ASSERT macros work only in
  // functions returning void; the session is therefore returned even when Connect failed.
  static std::unique_ptr<client::Session> Connected(const snmptest::Snmpd& a, int port = 0) {
    client::Settings s;
    s.Target = a.Address();
    s.Port = static_cast<uint16_t>(port ? port : a.Port());
    s.Timeout = std::chrono::milliseconds(500);
    s.Retries = 0;
    s.Community = "public";
    auto sess = client::Session::New(s);
    EXPECT_TRUE(sess->Connect(Context::Background()));
    return sess;
  }
};

TEST_F(EntityInfoTest, WithAndWithoutTheEntityMib) {
  // snmpd itself serves no ENTITY-MIB: both results empty.
  auto plain = snmptest::StartSnmpd({});
  ASSERT_TRUE(plain) << plain.error().message();
  // The first star opens the Result, the second the unique_ptr, so this must follow the ASSERT
  // above.
  auto s1 = Connected(**plain);
  EXPECT_EQ(FetchEntityInfo(Context::Background(), *s1), EntityInfo{});

  // The fixture's chassis (index 1): model and revision, trimmed; the module's rows and
  // the other columns are not read.
  snmptest::SnmpdOptions o;
  o.ExtraConfig = {snmptest::PassPersistLine(".1.3.6.1.2.1.47", "entity.txt")};
  auto ent = snmptest::StartSnmpd(o);
  ASSERT_TRUE(ent) << ent.error().message();
  auto s2 = Connected(**ent);
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // between the braces.
  EXPECT_EQ(FetchEntityInfo(Context::Background(), *s2), (EntityInfo{"ISR4451-X/K9", "16.9.4"}));

  // A failed request gives two empty results (the agent stopped).
  (*ent)->Stop();
  // The same session has just read both values, so empty results here come from the failed request
  // and not from a bad setup.
  EXPECT_EQ(FetchEntityInfo(Context::Background(), *s2), EntityInfo{});
}

TEST_F(EntityInfoTest, OnlyTextValuesCount) {
  // A broken agent with a number as model, an OID as revision: neither is taken.
  std::string dir = testing::TempDir() + "/entity_odd.txt";
  {
    FILE* f = fopen(dir.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Both rows use the right OIDs and differ from good ones only in type, so the octet-string
    // check in FetchEntityInfo is what must reject them.
    fputs(".1.3.6.1.2.1.47.1.1.1.1.13.1 integer 4451\n.1.3.6.1.2.1.47.1.1.1.1.10.1 objectid .1.3.6.1.4.1.9\n", f);
    // Closing flushes the buffered rows to disk; the fixture agent is another process and could
    // otherwise read an empty file.
    fclose(f);
  }
  snmptest::SnmpdOptions o;
  o.ExtraConfig = {snmptest::PassPersistLine(".1.3.6.1.2.1.47", dir)};
  auto ent = snmptest::StartSnmpd(o);
  ASSERT_TRUE(ent) << ent.error().message();
  auto s = Connected(**ent);
  EXPECT_EQ(FetchEntityInfo(Context::Background(), *s), EntityInfo{});
}

}  // namespace
}  // namespace lantix::snmp
