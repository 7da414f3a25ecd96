/*
 * Checks the JSON form, secret masking, area-ID validation and managed-record predicates of the
 * collector record, all in memory with no store behind them. The JSON tests go through
 * bus::EncodeJSON and bus::DecodeJSON and compare exact text, so member order and omitted members
 * are part of what they pin. The predicate tests start from a valid record, let a table entry
 * alter it and compare the verdict, so a failing row names the rule that broke. ProvisionedChild
 * is derived from ManagedChild, so a change to the latter's document reaches both tables.
 */
#include "internal/store/collector.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

using nlohmann::json;

// Dereferences the parse result without a check, so pass only well-formed RFC 3339 literals.
Time T(const char* text) { return *ParseRFC3339(text); }

// Compares the whole encoded text, so adding, renaming or moving a member fails here. The record's
// own members keep the encoder's order, but those inside "config" come out sorted by key, because
// nlohmann::json keeps objects in a sorted map: "snmp" is given first and written last.
TEST(CollectorConfigJSON, GoldenWithMaskedSecretsAndOmissions) {
  CollectorConfig c;
  c.ID = "c-1";
  c.Name = "isis-snmp-managed:v1:parent:49.0001";
  c.Config = json::parse(R"({"snmp":{"crawl_abrs":false,"community":"public","target":"192.0.2.1",
                            "v3_config":{"user":"u","auth_pass":"secret1"}},"discovery_mode":"isis-snmp",
                            "hierarchy":{"area":"level-1:49.0001"},"ospf":{"auth":{"password":"p"}}})");
  c.Enabled = true;
  c.AreaID = "area-1";
  c.Status = "running";
  c.LastSeen = T("2026-01-01T00:00:01Z");
  c.ConfigVersion = 3;
  c.CreatedAt = T("2026-01-01T00:00:00Z");
  c.UpdatedAt = T("2026-01-01T00:00:02Z");
  c.LSDBLSACount = 0;  // present, though zero
  ISISBootstrapStatus b;
  b.GenerationID = "g1";
  b.Phase = "handoff";
  b.DesiredCount = 1;
  // The unnamed members stay empty or unset, and the expected text omits them. AckedCount is left
  // at 0 although this area is acked, and "acked_count":0 is expected: the encoder writes the
  // stored count and does not derive it from the areas.
  b.Areas.push_back({.Area = "level-1:49.0001", .Acked = true, .RetryFailures = 2});
  c.ISISBootstrap = b;

  // Unset optionals such as last_error, empty verification texts and false flags such as
  // lsdb_truncated are left out, while lsdb_lsa_count appears because its optional holds a value,
  // even if that value is 0.
  EXPECT_EQ(bus::EncodeJSON(c),
            R"({"id":"c-1","name":"isis-snmp-managed:v1:parent:49.0001",)"
            R"("config":{"discovery_mode":"isis-snmp","hierarchy":{"area":"level-1:49.0001"},)"
            R"("ospf":{"auth":{"password":"***"}},"snmp":{"community":"***","crawl_abrs":false,)"
            R"("target":"192.0.2.1","v3_config":{"auth_pass":"***","user":"u"}}},)"
            R"("enabled":true,"area_id":"area-1","status":"running","last_seen":"2026-01-01T00:00:01Z",)"
            R"("config_version":3,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:02Z",)"
            R"("lsdb_lsa_count":0,"isis_bootstrap":{"generation_id":"g1","phase":"handoff","desired_count":1,)"
            R"("acked_count":0,"areas":[{"area":"level-1:49.0001","acked":true,"retry_failures":2}]}})");
  // The record itself keeps its secrets.
  EXPECT_EQ((*c.Config)["snmp"]["community"], "public");
}

// Shows which members are written even at their defaults: a missing document becomes null instead
// of disappearing, and a default Time prints as the Unix epoch.
TEST(CollectorConfigJSON, MinimalRecordAndDecoding) {
  CollectorConfig c;
  c.Name = "r1";
  c.Status = "pending";
  EXPECT_EQ(bus::EncodeJSON(c),
            R"({"id":"","name":"r1","config":null,"enabled":false,"status":"pending","config_version":0,)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");

  // The input has no status, version or timestamps, so decoding must tolerate absent members. An
  // explicit null for "area_id" must leave the optional unset instead of holding an empty string.
  auto back = bus::DecodeJSON<CollectorConfig>(
      R"({"id":"x","name":"n","config":{"discovery_mode":"eigrp-snmp","poll":1.5},"enabled":true,"area_id":null,)"
      R"("last_error":"boom","bootstrap_provisioned":true})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back->Config)["discovery_mode"], "eigrp-snmp");
  EXPECT_FALSE(back->AreaID.has_value());
  EXPECT_EQ(back->LastError, std::optional<std::string>("boom"));
  EXPECT_TRUE(back->BootstrapProvisioned);

  auto bad = bus::DecodeJSON<CollectorConfig>(R"({"config":"not an object"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
  // Searches for a part of the message, so context added around it does not break the test.
  EXPECT_NE(bad.error().message().find("config must be a JSON object"), std::string::npos);
}

TEST(MaskCollectorConfigSecrets, OnlyObjectPathsAndNeverTheInput) {
  // Masking goes by presence, not by type: the null "key" is still replaced. "snmp" and "ospf" >
  // "auth" are plain text here, so there is no object to descend into and both pass through
  // unchanged.
  json in = json::parse(R"({"snmp":"flat","isis":{"authentication":{"key":null,"type":"md5"}},"ospf":{"auth":"x"}})");
  json out = MaskCollectorConfigSecrets(in);
  EXPECT_EQ(out.dump(), R"({"isis":{"authentication":{"key":"***","type":"md5"}},"ospf":{"auth":"x"},"snmp":"flat"})");
  // Reads the input again after the call to prove that the masking worked on a copy.
  EXPECT_TRUE(in["isis"]["authentication"]["key"].is_null());
  EXPECT_TRUE(MaskCollectorConfigSecrets(json()).is_null());
}

// For an address in the wrong form the error quotes the canonical spelling of the same bytes:
// "49.00.01", "4900.01" and ".49.0001" all hold the bytes 49 00 01 and are answered with
// "49.0001". "49.001" has five digits, so it is reported as odd instead.
TEST(ValidateISISAreaID, Table) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"level-2", nullptr},
      {"level-1:49", nullptr},
      {"level-1:49.01", nullptr},
      {"level-1:49.0001", nullptr},
      {"level-1:49.0001.02", nullptr},
      {"level-1:49.0102.0304.0506.0708.090a.0b0c", nullptr},  // 13 bytes
      {"", "must be level-2 or level-1:<canonical-area-address>"},
      {"level-3", "must be level-2 or level-1:<canonical-area-address>"},
      {"Level-1:49.0001", "must be level-2 or level-1:<canonical-area-address>"},
      {"49.0001", "must be level-2 or level-1:<canonical-area-address>"},
      {"level-1:", "invalid level-1 area address: empty area address"},
      {"level-1:49.00g1", "invalid level-1 area address: invalid hexadecimal digit \"g\""},
      {"level-1:49.001", "invalid level-1 area address: odd number of hexadecimal digits"},
      {"level-1:49.0102.0304.0506.0708.090a.0b0c.0d", "level-1 area address is 14 bytes; maximum is 13"},
      {"level-1:49.00.01", "level-1 area address must use canonical form \"49.0001\""},
      {"level-1:4900.01", "level-1 area address must use canonical form \"49.0001\""},
      {"level-1:49.000A", "level-1 area address must use canonical form \"49.000a\""},
      {"level-1:.49.0001", "level-1 area address must use canonical form \"49.0001\""},
  };
  for (const auto& c : cases) {
    Status st = ValidateISISAreaID(c.in);
    if (c.err == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful status.
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else {
      // Must be an ASSERT: the lines after it read error(), which a successful status does not
      // have.
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.err) << c.in;
      EXPECT_EQ(st.error().code(), Code::kInvalid);
    }
  }
}

// A managed bootstrap child; each case changes one thing.
CollectorConfig ManagedChild() {
  CollectorConfig c;
  c.Name = "isis-snmp-managed:v1:p1:49.0001";
  c.Config = json::parse(R"({"discovery_mode":"isis-snmp","hierarchy":{"area":"level-1:49.0001"},)"
                         R"("snmp":{"crawl_abrs":false},"managed_by":"isis-bootstrap","managed_parent_id":"p1"})");
  return c;
}

// Erases the "managed_*" keys instead of blanking them, because their mere presence denies
// provenance: the table below shows that a null "managed_by" is enough to turn the verdict to
// false.
CollectorConfig ProvisionedChild() {
  CollectorConfig c = ManagedChild();
  c.Config->erase("managed_by");
  c.Config->erase("managed_parent_id");
  (*c.Config)["provisioned_by"] = "isis-bootstrap";
  (*c.Config)["provisioned_parent_id"] = "p1";
  (*c.Config)["provisioned_generation"] = "g7";
  (*c.Config)["provisioned_at"] = "2026-05-06T07:08:09.123456Z";
  return c;
}

// Several rows separate near misses from valid values. "level-2" is a valid area ID but not a
// level-1 scope, a missing "crawl_abrs" does not count as false, and a "provisioned_at" of null
// still counts as a provisioned key.
TEST(CollectorPredicates, ManagedBootstrapChild) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(CollectorConfig&);
    bool want;
  } cases[] = {
      {"as built", [](CollectorConfig&) {}, true},
      {"wrong name prefix", [](CollectorConfig& c) { c.Name = "isis-snmp-managed:v2:x"; }, false},
      {"other discovery mode", [](CollectorConfig& c) { (*c.Config)["discovery_mode"] = "snmp"; }, false},
      {"level-2 area", [](CollectorConfig& c) { (*c.Config)["hierarchy"]["area"] = "level-2"; }, false},
      {"non-canonical area", [](CollectorConfig& c) { (*c.Config)["hierarchy"]["area"] = "level-1:49.00.01"; }, false},
      {"crawl_abrs true", [](CollectorConfig& c) { (*c.Config)["snmp"]["crawl_abrs"] = true; }, false},
      {"crawl_abrs as text", [](CollectorConfig& c) { (*c.Config)["snmp"]["crawl_abrs"] = "false"; }, false},
      {"crawl_abrs missing", [](CollectorConfig& c) { (*c.Config)["snmp"].erase("crawl_abrs"); }, false},
      {"hierarchy not an object", [](CollectorConfig& c) { (*c.Config)["hierarchy"] = "level-1:49.0001"; }, false},
      {"other manager", [](CollectorConfig& c) { (*c.Config)["managed_by"] = "bgpls"; }, false},
      {"empty parent", [](CollectorConfig& c) { (*c.Config)["managed_parent_id"] = ""; }, false},
      {"a provisioned key", [](CollectorConfig& c) { (*c.Config)["provisioned_at"] = nullptr; }, false},
      {"no document", [](CollectorConfig& c) { c.Config = json(); }, false},
  };
  for (const auto& c : cases) {
    // Builds a new record for each row so that changes do not add up from one case to the next.
    CollectorConfig rec = ManagedChild();
    c.change(rec);
    EXPECT_EQ(IsManagedISISBootstrapCollector(&rec), c.want) << c.name;
    // No row uses a "bgpls:" name, so this verdict rests on the bootstrap rule alone and has to
    // equal the one above.
    EXPECT_EQ(IsLantixManagedCollector(&rec), c.want) << c.name;
    // Breaking the managed state must not make a record look handed over, so this holds for the
    // false rows too.
    EXPECT_FALSE(HasISISBootstrapProvenance(rec)) << c.name;
  }
  EXPECT_FALSE(IsManagedISISBootstrapCollector(nullptr));
  EXPECT_FALSE(IsLantixManagedCollector(nullptr));
}

// The offset row is accepted because any RFC 3339 offset will do: 09:08:09+02:00 is 07:08:09Z. The
// number 5 is refused since the time has to be text.
TEST(CollectorPredicates, ProvisionedChild) {
  struct Case {
    const char* name;
    void (*change)(CollectorConfig&);
    bool want;
  } cases[] = {
      {"as built", [](CollectorConfig&) {}, true},
      {"offset time", [](CollectorConfig& c) { (*c.Config)["provisioned_at"] = "2026-05-06T09:08:09+02:00"; }, true},
      {"unreadable time", [](CollectorConfig& c) { (*c.Config)["provisioned_at"] = "yesterday"; }, false},
      {"time as number", [](CollectorConfig& c) { (*c.Config)["provisioned_at"] = 5; }, false},
      {"empty generation", [](CollectorConfig& c) { (*c.Config)["provisioned_generation"] = ""; }, false},
      {"other provisioner", [](CollectorConfig& c) { (*c.Config)["provisioned_by"] = "operator"; }, false},
      {"still has managed_by", [](CollectorConfig& c) { (*c.Config)["managed_by"] = nullptr; }, false},
      {"still has parent", [](CollectorConfig& c) { (*c.Config)["managed_parent_id"] = "p1"; }, false},
      {"identity broken", [](CollectorConfig& c) { (*c.Config)["discovery_mode"] = "isis"; }, false},
  };
  for (const auto& c : cases) {
    CollectorConfig rec = ProvisionedChild();
    c.change(rec);
    EXPECT_EQ(HasISISBootstrapProvenance(rec), c.want) << c.name;
    // No row may count as managed, not even those that regain one "managed_*" key, since the
    // "provisioned_*" keys are still there.
    EXPECT_FALSE(IsManagedISISBootstrapCollector(&rec)) << c.name;
  }
}

// Name, "discovery_mode" and "managed_by" must all agree. The manager is put back before the name
// is changed, so the last check can fail on the name alone.
TEST(CollectorPredicates, BGPLSProjection) {
  CollectorConfig c;
  c.Name = "bgpls:65000:core";
  c.Config = json::parse(R"({"discovery_mode":"bgpls","managed_by":"bgpls"})");
  EXPECT_TRUE(IsLantixManagedCollector(&c));
  (*c.Config)["managed_by"] = "operator";
  EXPECT_FALSE(IsLantixManagedCollector(&c));
  (*c.Config)["managed_by"] = "bgpls";
  c.Name = "core";
  EXPECT_FALSE(IsLantixManagedCollector(&c));
}

}  // namespace
}  // namespace lantix::store
