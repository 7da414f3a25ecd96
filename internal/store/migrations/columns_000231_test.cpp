// Migration versions 231 and 232: the live RIB refreshed in place (every update of a
// full refresh heap-only) and its peer reference checked once per statement, with the
// guarantees of the foreign key it replaces.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

const IdMap kIds = {
    {"$NET", "23100000-0000-0000-0000-000000000001"},   {"$AS", "23100000-0000-0000-0000-000000000002"},
    {"$RD", "23100000-0000-0000-0000-000000000003"},    {"$DEV1", "23100000-0000-0000-0000-0000000000d1"},
    {"$DEV2", "23100000-0000-0000-0000-0000000000d2"},  {"$TARGET", "23100000-0000-0000-0000-0000000000b1"},
    {"$PEER1", "23100000-0000-0000-0000-0000000000a1"}, {"$PEER2", "23100000-0000-0000-0000-0000000000a2"},
    {"$PEER3", "23100000-0000-0000-0000-0000000000a3"}, {"$NOPEER", "23100000-0000-0000-0000-0000000000ff"},
};

// Peers 1 and 2 on device 1, peer 3 on device 2; each of peers 1 and 3 has one path.
const char* const kFixture = R"SQL(
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65000);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1'), ($DEV2, '10.0.0.2');
INSERT INTO bmp_target (id, device_id, name, router_ip, as_id, routing_domain_id)
    VALUES ($TARGET, $DEV1, 'r1', '10.0.0.1', $AS, $RD);
INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, bmp_target_id)
    VALUES ($PEER1, $DEV1, $AS, '192.0.2.1', 65001, $TARGET), ($PEER2, $DEV1, $AS, '192.0.2.2', 65002, $TARGET),
           ($PEER3, $DEV2, $AS, '192.0.2.3', 65003, NULL);
INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path)
    VALUES ($PEER1, '198.51.100.0/24', '192.0.2.1', '65001'), ($PEER3, '198.51.100.0/24', '192.0.2.3', '65003');
)SQL";

class Schema231Test : public SchemaTest {
 protected:
  Schema231Test() : SchemaTest("columns231", kIds, kFixture) {}

  std::string Down(const char* version) {
    for (const auto& f : EmbeddedMigrationFiles()) {
      if (f.name.starts_with(version) && f.name.ends_with(".down.sql")) return f.content;
    }
    ADD_FAILURE() << "no down file for " << version;
    return "";
  }
};

constexpr const char* kRows = "SELECT count(*)::text FROM bgp_rib_entry";

TEST_F(Schema231Test, PeerReferenceHoldsLikeAForeignKey) {
  const StatementCase refused[] = {
      {"a path of a peer that does not exist",
       "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($NOPEER, '10.0.0.0/8', '192.0.2.9', '1')",
       "23503"},
      {"one unknown peer among known ones",
       "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES "
       "($PEER1, '10.0.0.0/8', '192.0.2.9', '1'), ($PEER2, '10.0.0.0/8', '192.0.2.9', '1'), "
       "($NOPEER, '10.0.0.0/8', '192.0.2.9', '1')",
       "23503"},
      {"an upsert inserting a path of an unknown peer",
       "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($NOPEER, '198.51.100.0/24', "
       "'192.0.2.9', '1') ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET next_hop = EXCLUDED.next_hop",
       "23503"},
      {"a path moved to an unknown peer", "UPDATE bgp_rib_entry SET peer_id = $NOPEER WHERE peer_id = $PEER1", "23503"},
      {"a new id for a peer with paths", "UPDATE bgp_peer SET id = $NOPEER WHERE id = $PEER1", "23503"},
      {"paths of known peers", "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES "
       "($PEER1, '10.0.0.0/8', '192.0.2.9', '1'), ($PEER2, '10.0.0.0/8', '192.0.2.9', '1')", ""},
      {"an upsert refreshing existing paths",
       "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($PEER1, '198.51.100.0/24', "
       "'192.0.2.9', '1') ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET next_hop = EXCLUDED.next_hop",
       ""},
      {"a path moved to another peer", "UPDATE bgp_rib_entry SET peer_id = $PEER2 WHERE peer_id = $PEER1", ""},
      {"a new id for a peer without paths", "UPDATE bgp_peer SET id = $NOPEER WHERE id = $PEER2", ""},
  };
  ExpectSqlStates(refused);
  // A refused statement wrote nothing; the fixture's rows are all there is.
  ExpectAnswers({{kRows, "2"}});

  const ActionCase removals[] = {
      {"deleting a peer deletes its paths only", "DELETE FROM bgp_peer WHERE id = $PEER1",
       "SELECT string_agg(peer_id::text, ',') FROM bgp_rib_entry", kIds.at("$PEER3")},
      {"deleting several peers in one statement", "DELETE FROM bgp_peer WHERE id IN ($PEER1, $PEER3)", kRows, "0"},
      {"deleting the device deletes its peers and their paths", "DELETE FROM device WHERE id = $DEV2",
       "SELECT string_agg(peer_id::text, ',') FROM bgp_rib_entry", kIds.at("$PEER1")},
      {"deleting the AS deletes every peer and path", "DELETE FROM autonomous_system WHERE id = $AS", kRows, "0"},
      {"truncating the peers empties the live RIB", "TRUNCATE bgp_peer CASCADE", kRows, "0"},
      {"deleting a peer without paths keeps the others", "DELETE FROM bgp_peer WHERE id = $PEER2", kRows, "2"},
  };
  ExpectAfterActions(removals);
}

// A path written while its peer is being deleted elsewhere: either the deletion waits
// for the writer and then takes the new path with it, or the writer waits for the
// deletion and is refused. No path outlives its peer.
TEST_F(Schema231Test, ConcurrentPeerDeletionLeavesNoOrphan) {
  const std::string insert = Sub(
      "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($PEER2, '203.0.113.0/24', "
      "'192.0.2.2', '65002')");
  const std::string remove = Sub("DELETE FROM bgp_peer WHERE id = $PEER2");
  const std::string orphans =
      "SELECT count(*)::text FROM bgp_rib_entry r WHERE NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE p.id = r.peer_id)";
  // Waits until another session is blocked on a lock.
  auto wait_for_blocked = [&] {
    for (int i = 0; i < 500; ++i) {
      if (One("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
              "AND datname = current_database()") != "0")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  {  // The writer first.
    pqxx::connection writer_conn(url_);
    pqxx::work writer(writer_conn);
    writer.exec(insert);
    auto deletion = std::async(std::launch::async, [&] {
      pqxx::connection c(url_);
      pqxx::work tx(c);
      auto r = tx.exec(remove);
      tx.commit();
      return r.affected_rows();
    });
    ASSERT_TRUE(wait_for_blocked()) << "the deletion did not wait for the writer";
    writer.commit();
    EXPECT_EQ(deletion.get(), 1u);
    ExpectAnswers({{orphans, "0"}, {Sub("SELECT count(*)::text FROM bgp_rib_entry WHERE peer_id = $PEER2"), "0"}});
  }

  {  // The deletion first (peer 3 this time).
    const std::string insert3 = Sub(
        "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($PEER3, '203.0.113.0/24', "
        "'192.0.2.3', '65003')");
    pqxx::connection deleter_conn(url_);
    pqxx::work deleter(deleter_conn);
    deleter.exec(Sub("DELETE FROM bgp_peer WHERE id = $PEER3"));
    auto write = std::async(std::launch::async, [&]() -> std::string {
      pqxx::connection c(url_);
      pqxx::work tx(c);
      try {
        tx.exec(insert3);
        tx.commit();
        return "written";
      } catch (const pqxx::sql_error& e) {
        return e.sqlstate();
      }
    });
    ASSERT_TRUE(wait_for_blocked()) << "the writer did not wait for the deletion";
    deleter.commit();
    EXPECT_EQ(write.get(), "23503");
    ExpectAnswers({{orphans, "0"}, {kRows, "1"}});
  }
}

// A full refresh of a peer's paths in one statement updates every row on its own page
// (heap-only, no new index entry) and leaves the table at its size. One refresh is
// checked: later ones depend on the server pruning the earlier versions, which any
// older snapshot in the database (an automatic analyze, say) can hold back.
TEST_F(Schema231Test, FullRefreshStaysOnItsPages) {
  Exec(
      "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, communities, origin_as, local_pref) "
      "SELECT $PEER2, format('10.%s.%s.0/24', g / 256, g % 256)::cidr, '192.0.2.2', '65002 3356 1299 64500', "
      "'65002:1 65002:2', 64500, 100 FROM generate_series(0, 3999) g");
  const std::string pages = "SELECT (pg_relation_size('bgp_rib_entry') / 8192)::text";
  const std::string before = One(pages);
  for (const char* hop : {"192.0.2.20"}) {
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    // The rows come from outside the table, as the writer's arrays do.
    auto r = tx.exec(Sub(std::string("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, communities, "
                                     "origin_as, local_pref, last_seen) SELECT $PEER2, "
                                     "format('10.%s.%s.0/24', g / 256, g % 256)::cidr, '") +
                         hop +
                         "', '65002 3356 1299 64500', '65002:1 65002:2', 64500, 100, now() "
                         "FROM generate_series(0, 3999) g ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET "
                         "next_hop = EXCLUDED.next_hop, last_seen = EXCLUDED.last_seen"));
    ASSERT_EQ(r.affected_rows(), 4000u);
    auto counts = tx.exec(
        "SELECT n_tup_upd::text || '/' || n_tup_hot_upd::text FROM pg_stat_xact_user_tables "
        "WHERE relname = 'bgp_rib_entry'");
    EXPECT_EQ(counts[0][0].as<std::string>(), "4000/4000") << hop;
    tx.commit();
  }
  EXPECT_EQ(One(pages), before);
}

TEST_F(Schema231Test, DownMigrationsRestoreTheForeignKeyAndFillFactor) {
  const std::string options = "SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'bgp_rib_entry'";
  ExpectAnswers({
      {Keys("bgp_rib_entry"), "p:PRIMARY KEY (peer_id, prefix, path_id)"},
      {options, "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_cost_delay=2,fillfactor=50"},
  });
  // A path whose peer went missing while no key held it cannot stay under the key.
  Exec("ALTER TABLE bgp_rib_entry DISABLE TRIGGER trg_bgp_rib_entry_insert_peers");
  Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($NOPEER, '10.0.0.0/8', '192.0.2.9', '1')");
  Exec(Down("000232_"));
  Exec(Down("000231_"));
  ExpectAnswers({
      {Keys("bgp_rib_entry"),
       "f:FOREIGN KEY (peer_id) REFERENCES bgp_peer(id) ON DELETE CASCADE | p:PRIMARY KEY (peer_id, prefix, path_id)"},
      {options, "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_cost_delay=2,fillfactor=80"},
      // The best paths' own reference triggers on bgp_peer (version 276) stay.
      {"SELECT count(*)::text FROM pg_trigger WHERE NOT tgisinternal AND tgrelid IN "
       "('bgp_rib_entry'::regclass, 'bgp_peer'::regclass) AND tgname NOT LIKE 'trg_bgp_best_path_%'",
       "0"},
      {kRows, "2"},
  });
}

}  // namespace
}  // namespace lantix::store
