// Migration versions 276 and 277: the live best paths' references to their AS, routing
// domain, devices and source peer checked once per statement, with the guarantees of
// the foreign keys they replace; and best paths rewritten in place.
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
    {"$NET", "27600000-0000-0000-0000-000000000001"},   {"$AS", "27600000-0000-0000-0000-000000000002"},
    {"$AS2", "27600000-0000-0000-0000-000000000012"},   {"$RD", "27600000-0000-0000-0000-000000000003"},
    {"$RD2", "27600000-0000-0000-0000-000000000013"},   {"$DEV1", "27600000-0000-0000-0000-0000000000d1"},
    {"$DEV2", "27600000-0000-0000-0000-0000000000d2"},  {"$DEV3", "27600000-0000-0000-0000-0000000000d3"},
    {"$DEV4", "27600000-0000-0000-0000-0000000000d4"},
    {"$PEER1", "27600000-0000-0000-0000-0000000000a1"}, {"$PEER2", "27600000-0000-0000-0000-0000000000a2"},
    {"$NONE", "27600000-0000-0000-0000-0000000000ff"},
};

// Device 1 selects two prefixes (one learned from peer 1 with device 2 as next hop,
// one from peer 2 with device 3), device 2 one prefix from peer 2. Device 3 is only a
// next hop; device 4 only holds the peers. A second AS with its own domain has no
// best paths.
const char* const kFixture = R"SQL(
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65000), ($AS2, $NET, 65001);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global'), ($RD2, $AS2, 'global');
INSERT INTO device (id, router_id)
    VALUES ($DEV1, '10.0.0.1'), ($DEV2, '10.0.0.2'), ($DEV3, '10.0.0.3'), ($DEV4, '10.0.0.4');
INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as)
    VALUES ($PEER1, $DEV4, $AS, '10.1.0.1', 65101), ($PEER2, $DEV4, $AS, '10.1.0.2', 65102);
INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, as_path,
                           source_peer_id)
    VALUES ($AS, $RD, '198.51.100.0/24', $DEV1, '10.1.0.1', $DEV2, '65101', $PEER1),
           ($AS, $RD, '203.0.113.0/24', $DEV1, '10.1.0.2', $DEV3, '65102', $PEER2),
           ($AS, $RD, '198.51.100.0/24', $DEV2, '10.1.0.2', NULL, '65102', $PEER2);
)SQL";

class Schema276Test : public SchemaTest {
 protected:
  Schema276Test() : SchemaTest("columns276", kIds, kFixture) {}

  std::string Down(const char* version) { return File(version, ".down.sql"); }
  std::string Up(const char* version) { return File(version, ".up.sql"); }
  std::string File(const char* version, const char* suffix) {
    for (const auto& f : EmbeddedMigrationFiles()) {
      if (f.name.starts_with(version) && f.name.ends_with(suffix)) return f.content;
    }
    ADD_FAILURE() << "no " << suffix << " file for " << version;
    return "";
  }
};

constexpr const char* kRows = "SELECT count(*)::text FROM bgp_best_path";
// Every row as "prefix device next-hop-device peer", ordered.
constexpr const char* kRowList =
    "SELECT string_agg(prefix::text || ' ' || right(device_id::text, 2) || ' ' || "
    "COALESCE(right(next_hop_device_id::text, 2), '-') || ' ' || COALESCE(right(source_peer_id::text, 2), '-'), "
    "', ' ORDER BY prefix, device_id) FROM bgp_best_path";

#define BEST_INSERT(as, rd, dev, nh, peer)                                                                      \
  "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, "     \
  "as_path, source_peer_id) VALUES (" as ", " rd ", '198.18.0.0/24', " dev ", '10.1.0.9', " nh ", '1', " peer \
  ")"

TEST_F(Schema276Test, ReferencesHoldLikeForeignKeys) {
  const StatementCase cases[] = {
      {"an unknown AS", BEST_INSERT("$NONE", "$RD", "$DEV1", "NULL", "NULL"), "23503"},
      {"an unknown routing domain", BEST_INSERT("$AS", "$NONE", "$DEV1", "NULL", "NULL"), "23503"},
      {"an unknown selecting device", BEST_INSERT("$AS", "$RD", "$NONE", "NULL", "NULL"), "23503"},
      {"an unknown next-hop device", BEST_INSERT("$AS", "$RD", "$DEV1", "$NONE", "NULL"), "23503"},
      {"an unknown source peer", BEST_INSERT("$AS", "$RD", "$DEV1", "NULL", "$NONE"), "23503"},
      {"one unknown device among known rows",
       "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path) VALUES "
       "($AS, $RD, '198.18.0.0/24', $DEV1, '10.1.0.9', '1'), ($AS, $RD, '198.18.0.0/24', $DEV2, '10.1.0.9', '1'), "
       "($AS, $RD, '198.18.0.0/24', $NONE, '10.1.0.9', '1')",
       "23503"},
      {"an upsert moving a row to an unknown source peer",
       "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path, source_peer_id) "
       "VALUES ($AS, $RD, '198.51.100.0/24', $DEV1, '10.1.0.1', '1', $NONE) ON CONFLICT (as_id, routing_domain_id, "
       "prefix, device_id) DO UPDATE SET source_peer_id = EXCLUDED.source_peer_id",
       "23503"},
      {"an update to an unknown next-hop device", "UPDATE bgp_best_path SET next_hop_device_id = $NONE", "23503"},
      {"an update to an unknown selecting device",
       "UPDATE bgp_best_path SET device_id = $NONE WHERE device_id = $DEV2", "23503"},
      {"a new id for a domain with best paths", "UPDATE routing_domain SET id = $NONE WHERE id = $RD", "23503"},
      {"a new id for a selecting device", "UPDATE device SET id = $NONE WHERE id = $DEV1", "23503"},
      {"a new id for a next-hop device only", "UPDATE device SET id = $NONE WHERE id = $DEV3", "23503"},
      {"a new id for a source peer", "UPDATE bgp_peer SET id = $NONE WHERE id = $PEER1", "23503"},
      {"known references, the optional ones null", BEST_INSERT("$AS", "$RD", "$DEV3", "NULL", "NULL"), ""},
      {"known references, all set", BEST_INSERT("$AS", "$RD", "$DEV3", "$DEV1", "$PEER2"), ""},
      {"an upsert moving a row to a known peer and next hop",
       "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path, "
       "next_hop_device_id, source_peer_id) VALUES ($AS, $RD, '198.51.100.0/24', $DEV1, '10.1.0.2', '1', $DEV3, "
       "$PEER2) ON CONFLICT (as_id, routing_domain_id, prefix, device_id) DO UPDATE SET "
       "next_hop_device_id = EXCLUDED.next_hop_device_id, source_peer_id = EXCLUDED.source_peer_id",
       ""},
      {"a new id for a domain without best paths", "UPDATE routing_domain SET id = $NONE WHERE id = $RD2", ""},
  };
  ExpectSqlStates(cases);
  ExpectAnswers({{kRows, "3"}});

  const std::string all = "198.51.100.0/24 d1 d2 a1, 198.51.100.0/24 d2 - a2, 203.0.113.0/24 d1 d3 a2";
  const ActionCase removals[] = {
      {"deleting a source peer clears it and keeps the rows", "DELETE FROM bgp_peer WHERE id = $PEER2", kRowList,
       "198.51.100.0/24 d1 d2 a1, 198.51.100.0/24 d2 - -, 203.0.113.0/24 d1 d3 -"},
      {"deleting a next-hop-only device clears it", "DELETE FROM device WHERE id = $DEV3", kRowList,
       "198.51.100.0/24 d1 d2 a1, 198.51.100.0/24 d2 - a2, 203.0.113.0/24 d1 - a2"},
      {"deleting a selecting device deletes its selections and clears it as next hop",
       "DELETE FROM device WHERE id = $DEV2", kRowList, "198.51.100.0/24 d1 - a1, 203.0.113.0/24 d1 d3 a2"},
      {"deleting the peers' device clears every source peer", "DELETE FROM device WHERE id = $DEV4", kRowList,
       "198.51.100.0/24 d1 d2 -, 198.51.100.0/24 d2 - -, 203.0.113.0/24 d1 d3 -"},
      // Peer 2 is cleared from a row whose own device goes in the same statement.
      {"deleting a selecting device and the peers' device at once", "DELETE FROM device WHERE id IN ($DEV2, $DEV4)",
       kRowList, "198.51.100.0/24 d1 - -, 203.0.113.0/24 d1 d3 -"},
      {"deleting several devices in one statement", "DELETE FROM device WHERE id IN ($DEV1, $DEV3)", kRowList,
       "198.51.100.0/24 d2 - a2"},
      {"deleting the routing domain deletes its best paths", "DELETE FROM routing_domain WHERE id = $RD", kRows, "0"},
      {"deleting the AS deletes its best paths", "DELETE FROM autonomous_system WHERE id = $AS", kRows, "0"},
      {"deleting the network deletes every best path", "DELETE FROM network WHERE id = $NET", kRows, "0"},
      {"truncating the devices empties the best paths", "TRUNCATE device CASCADE", kRows, "0"},
      {"truncating the peers clears every source peer", "TRUNCATE bgp_peer CASCADE",
       "SELECT count(*)::text FROM bgp_best_path WHERE source_peer_id IS NULL", "3"},
      {"deleting what no best path names keeps them all", "DELETE FROM autonomous_system WHERE id = $AS2", kRowList,
       all.c_str()},
  };
  ExpectAfterActions(removals);
}

// A best path written while its device is being deleted elsewhere: either the deletion
// waits for the writer and then takes the new row with it, or the writer waits for the
// deletion and is refused. No best path outlives its device.
TEST_F(Schema276Test, ConcurrentDeviceDeletionLeavesNoOrphan) {
  const std::string orphans =
      "SELECT count(*)::text FROM bgp_best_path b WHERE NOT EXISTS (SELECT 1 FROM device d WHERE d.id = b.device_id)";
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
    writer.exec(Sub(BEST_INSERT("$AS", "$RD", "$DEV3", "NULL", "NULL")));
    auto deletion = std::async(std::launch::async, [&] {
      pqxx::connection c(url_);
      pqxx::work tx(c);
      auto r = tx.exec(Sub("DELETE FROM device WHERE id = $DEV3"));
      tx.commit();
      return r.affected_rows();
    });
    ASSERT_TRUE(wait_for_blocked()) << "the deletion did not wait for the writer";
    writer.commit();
    EXPECT_EQ(deletion.get(), 1u);
    ExpectAnswers({{orphans, "0"}, {kRows, "3"}});
  }

  {  // The deletion first (device 2 this time, with its own selection).
    pqxx::connection deleter_conn(url_);
    pqxx::work deleter(deleter_conn);
    deleter.exec(Sub("DELETE FROM device WHERE id = $DEV2"));
    auto write = std::async(std::launch::async, [&]() -> std::string {
      pqxx::connection c(url_);
      pqxx::work tx(c);
      try {
        tx.exec(Sub(BEST_INSERT("$AS", "$RD", "$DEV2", "NULL", "NULL")));
        tx.commit();
        return "written";
      } catch (const pqxx::sql_error& e) {
        return e.sqlstate();
      }
    });
    ASSERT_TRUE(wait_for_blocked()) << "the writer did not wait for the deletion";
    deleter.commit();
    EXPECT_EQ(write.get(), "23503");
    ExpectAnswers({{orphans, "0"}, {kRowList, "198.51.100.0/24 d1 - a1, 203.0.113.0/24 d1 - a2"}});
  }
}

TEST_F(Schema276Test, DownMigrationRestoresTheForeignKeys) {
  // (Version 289 ordered the primary key's columns anew.)
  ExpectAnswers({{Keys("bgp_best_path"), "p:PRIMARY KEY (as_id, prefix, device_id, routing_domain_id)"}});
  // Rows whose parents went missing while no key held them cannot stay under the keys:
  // a row of a missing device goes, a missing next-hop device or peer is cleared.
  Exec("ALTER TABLE bgp_best_path DISABLE TRIGGER trg_bgp_best_path_insert_references");
  Exec(BEST_INSERT("$AS", "$RD", "$NONE", "NULL", "NULL"));
  Exec(BEST_INSERT("$AS", "$RD", "$DEV3", "$NONE", "$NONE"));
  Exec(Down("000276_"));
  ExpectAnswers({
      {Keys("bgp_best_path"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (next_hop_device_id) REFERENCES device(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (routing_domain_id) REFERENCES routing_domain(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (source_peer_id) REFERENCES bgp_peer(id) ON DELETE SET NULL | "
       "p:PRIMARY KEY (as_id, prefix, device_id, routing_domain_id)"},
      {"SELECT count(*)::text FROM pg_trigger WHERE NOT tgisinternal AND tgname LIKE 'trg_bgp_best_path%'", "0"},
      {"SELECT count(*)::text FROM pg_proc WHERE proname LIKE 'bgp_best_path%'", "0"},
      {kRowList, "198.18.0.0/24 d3 - -, 198.51.100.0/24 d1 d2 a1, 198.51.100.0/24 d2 - a2, 203.0.113.0/24 d1 d3 a2"},
  });
}

// A rewrite of many best paths that changes no indexed column (a new equal-cost count,
// the same values again) updates every row on its own page (heap-only, no new index
// entry) and leaves the table at its size.
TEST_F(Schema276Test, ARewriteOfUnindexedColumnsStaysOnItsPages) {
  Exec("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path, source_peer_id, "
       "origin_as, local_pref) SELECT $AS, $RD, format('10.%s.%s.0/24', g / 256, g % 256)::cidr, $DEV3, '10.1.0.1', "
       "'65101 3356 1299 64500', $PEER1, 64500, 100 FROM generate_series(0, 3999) g");
  const std::string pages = "SELECT (pg_relation_size('bgp_best_path') / 8192)::text";
  const std::string before = One(pages);
  pqxx::connection conn(url_);
  pqxx::work tx(conn);
  // The rows come from outside the table, as the writer's arrays do.
  auto r = tx.exec(Sub(
      "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path, source_peer_id, "
      "origin_as, local_pref, ecmp_count, deciding_step) SELECT $AS, $RD, format('10.%s.%s.0/24', g / 256, g % 256)"
      "::cidr, $DEV3, '10.1.0.1', '65101 3356 1299 64500', $PEER1, 64500, 100, 2, 'router_id' "
      "FROM generate_series(0, 3999) g ON CONFLICT (as_id, routing_domain_id, prefix, device_id) DO UPDATE SET "
      "next_hop = EXCLUDED.next_hop, source_peer_id = EXCLUDED.source_peer_id, origin_as = EXCLUDED.origin_as, "
      "ecmp_count = EXCLUDED.ecmp_count, deciding_step = EXCLUDED.deciding_step, updated_at = NOW()"));
  ASSERT_EQ(r.affected_rows(), 4000u);
  auto counts = tx.exec(
      "SELECT n_tup_upd::text || '/' || n_tup_hot_upd::text FROM pg_stat_xact_user_tables "
      "WHERE relname = 'bgp_best_path'");
  EXPECT_EQ(counts[0][0].as<std::string>(), "4000/4000");
  tx.commit();
  EXPECT_EQ(One(pages), before);
}

#undef BEST_INSERT

// Version 289: two fewer indexes on the best paths, the primary key led by the AS and
// the prefix. Going down restores the eight indexes and the key's old order, going up
// again drops them; the rows stay, and a second row of the same key is refused either
// way.
TEST_F(Schema276Test, Version289DownAndUpKeepTheRowsAndTheKey) {
  const std::string indexes =
      "SELECT string_agg(indexdef, ' | ' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'bgp_best_path'";
  const std::string dup = "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, as_path) "
                          "SELECT as_id, routing_domain_id, prefix, device_id, next_hop, as_path FROM bgp_best_path "
                          "LIMIT 1";
  const std::string rows = One(kRowList);
  const std::string latest = One(indexes);
  auto refusedTwice = [&] {
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    try {
      tx.exec(Sub(dup));
      ADD_FAILURE() << "a second row of the same key was accepted";
    } catch (const pqxx::sql_error& e) {
      EXPECT_EQ(e.sqlstate(), "23505") << e.what();
    }
  };
  refusedTwice();
  Exec(Down("000289_"));
  ExpectAnswers({
      {Keys("bgp_best_path"), "p:PRIMARY KEY (as_id, routing_domain_id, prefix, device_id)"},
      {"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'bgp_best_path'",
       "bgp_best_path_pkey,idx_bgp_best_path_as_prefix,idx_bgp_best_path_device,idx_bgp_best_path_device_id,"
       "idx_bgp_best_path_next_hop,idx_bgp_best_path_origin,idx_bgp_best_path_prefix_gist,"
       "idx_bgp_best_path_source_peer"},
      {"SELECT count(*)::text FROM pg_proc WHERE proname = 'bgp_covering_prefixes'", "0"},
      {kRowList, rows},
  });
  refusedTwice();
  Exec(Up("000289_"));
  ExpectAnswers({{indexes, latest}, {kRowList, rows}});
  refusedTwice();
}

}  // namespace
}  // namespace lantix::store
