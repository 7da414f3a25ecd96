// Migration versions 240 and 242: the topology rows every snapshot renews (devices,
// interfaces, links, stub networks, management address candidates) are renewed in place, heap-only, with no new
// index entry and no growth of the table, also when a transaction that began before
// the previous renewal is still open.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

const IdMap kIds = {
    {"$NET", "24000000-0000-0000-0000-000000000001"}, {"$AS", "24000000-0000-0000-0000-000000000002"},
    {"$RD", "24000000-0000-0000-0000-000000000003"},  {"$PI", "24000000-0000-0000-0000-000000000004"},
    {"$AR", "24000000-0000-0000-0000-000000000005"},
};

// 2,000 devices with one interface, stub and address candidate each and a link to the next device,
// with the columns the engine's writers fill.
const char* const kFixture = R"SQL(
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65000);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'ospfv2', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AR, $PI, '0.0.0.0');
INSERT INTO device (router_id, hostname)
    SELECT format('10.0.%s.%s', g / 256, g % 256)::inet, format('router-%s', g) FROM generate_series(0, 1999) g;
INSERT INTO interface (device_id, ip_address, mask, area_id, link_type, peer_id, cost, if_index, if_name)
    SELECT d.id, d.router_id + 16777216, '255.255.255.252', $AR, 'point-to-point', d.router_id + 1, 10,
           1, 'eth1' FROM device d;
INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, cost_forward, cost_reverse)
    SELECT a.id, b.id, 'point-to-point', $AR, 10, 10 FROM device a JOIN device b ON b.router_id = a.router_id + 1;
INSERT INTO stub_network (network, device_id, area_id, cost)
    SELECT set_masklen(d.router_id + 33554432, 32)::cidr, d.id, $AR, 1 FROM device d;
INSERT INTO device_address (device_id, address, addr_type, source, priority)
    SELECT d.id, d.router_id, 'router_id', 'lsdb', 60 FROM device d;
)SQL";

class Schema240Test : public SchemaTest {
 protected:
  Schema240Test() : SchemaTest("columns240", kIds, kFixture) {}
};

// The renewal the engine sends for rows a snapshot carries unchanged, of every row of
// the table in one statement: each new version stays on its row's page.
TEST_F(Schema240Test, RenewalOfEveryRowStaysOnItsPages) {
  for (const char* table : {"device", "interface", "link", "stub_network", "device_address"}) {
    const std::string t(table);
    const std::string renewed = t == "device_address" ? "updated_at = NOW()" : "last_seen = NOW(), updated_at = NOW()";
    const std::string pages = "SELECT (pg_relation_size('" + t + "') / 8192)::text";
    const std::string rows = One("SELECT count(*)::text FROM " + t);
    ASSERT_NE(rows, "0") << t;
    const std::string before = One(pages);
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    auto r = tx.exec("UPDATE " + t + " SET " + renewed + " WHERE id = ANY(ARRAY(SELECT id FROM " +
                     t + "))");
    EXPECT_EQ(std::to_string(r.affected_rows()), rows) << t;
    auto counts = tx.exec("SELECT n_tup_upd::text || '/' || n_tup_hot_upd::text FROM pg_stat_xact_user_tables "
                          "WHERE relname = '" + t + "'");
    EXPECT_EQ(counts[0][0].as<std::string>(), rows + "/" + rows) << t;
    tx.commit();
    EXPECT_EQ(One(pages), before) << t;
  }
}

// Two renewals in a row while a reader's snapshot from before the first is still open
// (as the background reads after a snapshot often are): the first renewal's space
// cannot be reused yet, and the second still stays on its pages.
TEST_F(Schema240Test, TwoRenewalsUnderAnOpenSnapshotStayOnTheirPages) {
  for (const char* table : {"device", "interface", "link", "stub_network", "device_address"}) {
    const std::string t(table);
    const std::string renewed = t == "device_address" ? "updated_at = NOW()" : "last_seen = NOW(), updated_at = NOW()";
    const std::string pages = "SELECT (pg_relation_size('" + t + "') / 8192)::text";
    const std::string rows = One("SELECT count(*)::text FROM " + t);
    const std::string before = One(pages);
    pqxx::connection reader_conn(url_);
    pqxx::work reader(reader_conn, "reader");
    reader.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    EXPECT_EQ(reader.exec("SELECT count(*)::text FROM " + t)[0][0].as<std::string>(), rows);
    for (int round = 0; round < 2; ++round) {
      pqxx::connection conn(url_);  // one per renewal: its counts are that renewal's alone
      pqxx::work tx(conn);
      tx.exec("UPDATE " + t + " SET " + renewed + " WHERE id = ANY(ARRAY(SELECT id FROM " + t + "))");
      auto counts = tx.exec("SELECT n_tup_upd::text || '/' || n_tup_hot_upd::text FROM pg_stat_xact_user_tables "
                            "WHERE relname = '" + t + "'");
      EXPECT_EQ(counts[0][0].as<std::string>(), rows + "/" + rows) << t << " renewal " << round + 1;
      tx.commit();
    }
    EXPECT_EQ(One(pages), before) << t;
    reader.commit();
  }
}

TEST_F(Schema240Test, DownMigrationRestoresTheFormerPacking) {
  const std::string options =
      "SELECT string_agg(c.relname || ':' || o.option_value, ' ' ORDER BY c.relname) FROM pg_class c, "
      "pg_options_to_table(c.reloptions) o WHERE o.option_name = 'fillfactor' "
      "AND c.relname IN ('device', 'device_address', 'interface', 'link', 'stub_network')";
  auto down = [](std::string_view version) {
    std::string sql;
    for (const auto& f : EmbeddedMigrationFiles()) {
      if (f.name.starts_with(version) && f.name.ends_with(".down.sql")) sql = f.content;
    }
    return sql;
  };
  ExpectAnswers({{options, "device:33 device_address:33 interface:33 link:33 stub_network:33"}});
  const std::string down242 = down("000242_"), down240 = down("000240_");
  ASSERT_FALSE(down242.empty());
  ASSERT_FALSE(down240.empty());
  Exec(down242);
  ExpectAnswers({{options, "device:50 device_address:50 interface:50 link:50 stub_network:50"}});
  Exec(down240);
  ExpectAnswers({{options, "device:80 interface:80 link:80 stub_network:90"}});
}

}  // namespace
}  // namespace lantix::store
