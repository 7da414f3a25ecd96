// Migration versions from 201 on: the interface prefix length derived without a loop
// and only when the mask changes, and interface refreshes that stay heap-only updates
// (201); the live RIB with only the indexes its reads use (202).
#include <gtest/gtest.h>

#include <string>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

// Placeholders for the ids in the SQL below, so the fixture and the statements of each test name
// the same rows.
const IdMap kIds = {
    {"$NET", "20100000-0000-0000-0000-000000000001"}, {"$AS", "20100000-0000-0000-0000-000000000002"},
    {"$RD", "20100000-0000-0000-0000-000000000003"},  {"$PI", "20100000-0000-0000-0000-000000000004"},
    {"$AREA", "20100000-0000-0000-0000-000000000005"}, {"$DEV1", "20100000-0000-0000-0000-0000000000d1"},
    {"$IF1", "20100000-0000-0000-0000-0000000000e1"},
};

const char* const kFixture = R"SQL(
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'ospfv2', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AREA, $PI, '0.0.0.0');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1');
INSERT INTO interface (id, device_id, ip_address, mask, area_id, cost)
    VALUES ($IF1, $DEV1, '10.1.1.1', '255.255.255.252', $AREA, 10);
)SQL";

// Also serves the test of version 202, which reads only the catalog and uses none of these rows.
class Schema201Test : public SchemaTest {
 protected:
  Schema201Test() : SchemaTest("columns201", kIds, kFixture) {}
};

// The series include both ends, giving 33 and 129 masks. IS DISTINCT FROM counts a null result as
// a mismatch; a plain <> would drop it and let the test pass.
TEST_F(Schema201Test, PrefixLengthOfEveryMask) {
  // Every contiguous mask of both families against the length it was made from, and
  // masks that are none.
  ExpectAnswers({
      {"SELECT count(*) FROM generate_series(0, 32) g "
       "WHERE interface_prefix_length_from_mask(netmask(('0.0.0.0/' || g)::inet)) IS DISTINCT FROM g",
       "0"},
      {"SELECT count(*) FROM generate_series(0, 128) g "
       "WHERE interface_prefix_length_from_mask(netmask(('::/' || g)::inet)) IS DISTINCT FROM g",
       "0"},
  });
  struct Case {
    const char* mask;
    const char* expected;  // "" for null
  };
  const Case cases[] = {
      {"255.255.255.0", "24"},      {"255.255.255.254", "31"},
      {"0.0.0.0", "0"},             {"255.0.255.0", ""},
      {"10.1.2.3", ""},             {"ffff:ffff:ffff:ffff::", "64"},
      {"ffff:ff00::", "24"},        {"ff00:ffff::", ""},
      {"::ffff", ""},               {"::ffff:255.255.255.0", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:0", "112"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(One(std::string("SELECT interface_prefix_length_from_mask('") + c.mask + "'::inet)::text"), c.expected)
        << c.mask;
  }
}

TEST_F(Schema201Test, RefreshWithTheSameMaskNeitherRunsTheTriggerNorMovesIndexEntries) {
  struct Case {
    const char* what;
    const char* update;
    const char* calls;  // runs of the prefix-length trigger function
    // Each case updates one row, so "1" means the new row version stayed on its page without new
    // index entries, and "0" would mean an ordinary update.
    const char* hot;    // heap-only updates
    const char* length;
  };
  const Case cases[] = {
      {"same mask, refreshed times and cost",
       "UPDATE interface SET mask = '255.255.255.252', cost = 20, last_seen = NOW(), updated_at = NOW() "
       "WHERE id = $IF1",
       "0", "1", "30"},
      {"new mask", "UPDATE interface SET mask = '255.255.255.0', updated_at = NOW() WHERE id = $IF1", "1", "1", "24"},
      {"mask removed", "UPDATE interface SET mask = NULL WHERE id = $IF1", "1", "1", ""},
      {"a written length never wins", "UPDATE interface SET prefix_length = 7 WHERE id = $IF1", "1", "1", "30"},
      {"upsert of the same row", 
       "INSERT INTO interface (device_id, ip_address, mask, area_id, cost) "
       "VALUES ($DEV1, '10.1.1.1', '255.255.255.252', $AREA, 30) "
       "ON CONFLICT (device_id, ip_address, area_id) DO UPDATE SET mask = EXCLUDED.mask, cost = EXCLUDED.cost, "
       "last_seen = NOW(), updated_at = NOW()",
       // the proposed insert row runs the function once; the update does not
       "1", "1", "30"},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps the counts read below to that case's statements.
    pqxx::connection conn(url_);
    pqxx::work tx(conn);  // rolled back: every case starts from the fixture
    // Must come before the update: function calls are not counted by default, and the zero
    // expected for an unchanged mask would then prove nothing.
    tx.exec("SET LOCAL track_functions = 'all'");
    tx.exec(Sub(c.update));
    // Read before the transaction ends, since these views cover only the running one. A function
    // that was never called has no row there, so the sum is null and COALESCE turns it into 0.
    auto r = tx.exec(Sub(
        "SELECT (SELECT COALESCE(sum(calls), 0) FROM pg_stat_xact_user_functions "
        "        WHERE funcname = 'interface_set_prefix_length')::text, "
        "       (SELECT n_tup_hot_upd FROM pg_stat_xact_user_tables WHERE relname = 'interface')::text, "
        "       (SELECT prefix_length::text FROM interface WHERE id = $IF1)"));
    EXPECT_EQ(r[0][0].as<std::string>(), c.calls) << c.what;
    EXPECT_EQ(r[0][1].as<std::string>(), c.hot) << c.what;
    EXPECT_EQ(r[0][2].is_null() ? "" : r[0][2].as<std::string>(), c.length) << c.what;
  }
}

TEST_F(Schema201Test, DownMigrationRestoresTheFormerTriggerAndIndex) {
  auto source = EmbeddedMigrationFiles();
  std::string down;
  for (const auto& f : source) {
    if (f.name.starts_with("000201_") && f.name.ends_with(".down.sql")) down = f.content;
  }
  ASSERT_FALSE(down.empty());
  // Only this version is undone, while later ones stay applied. The trigger list is then compared
  // whole, so a trigger left over from version 201 fails the test as surely as a missing one.
  Exec(down);
  ExpectAnswers({
      {"SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger "
       "WHERE NOT tgisinternal AND tgrelid = 'interface'::regclass",
       "trg_interface_prefix_length"},
      {"SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_interface_area_updated'", "1"},
      {"SELECT interface_prefix_length_from_mask('255.255.0.0')::text", "16"},
  });
}

TEST_F(Schema201Test, LiveRIBKeepsTheReadIndexesAndTheDownMigrationRestoresTheRest) {
  // Names are joined in sorted order and compared as one string, so an extra index fails like a
  // missing one.
  const std::string indexes =
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'bgp_rib_entry'";
  const std::string options = "SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'bgp_rib_entry'";
  ExpectAnswers({
      {indexes.c_str(), "bgp_rib_entry_pkey,idx_bgp_rib_prefix"},
      // Version 231 takes the fill factor on to 50.
      {options.c_str(), "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_cost_delay=2,fillfactor=50"},
  });
  std::string down;
  for (const auto& f : EmbeddedMigrationFiles()) {
    if (f.name.starts_with("000202_") && f.name.ends_with(".down.sql")) down = f.content;
  }
  ASSERT_FALSE(down.empty());
  // Runs with version 231 still applied, yet the fill factor disappears from the options
  // altogether instead of staying at 50, which leaves the table at the server's default.
  Exec(down);
  ExpectAnswers({
      {indexes.c_str(),
       "bgp_rib_entry_pkey,idx_bgp_rib_best_prefix,idx_bgp_rib_entry_peer_prefix,idx_bgp_rib_entry_prefix_gist,"
       "idx_bgp_rib_entry_staleness,idx_bgp_rib_next_hop,idx_bgp_rib_origin_as,idx_bgp_rib_peer_lastseen,"
       "idx_bgp_rib_prefix"},
      {options.c_str(), "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_cost_delay=2"},
  });
}

}  // namespace
}  // namespace lantix::store
