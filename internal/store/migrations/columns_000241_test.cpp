// Migration version 241: the graph records of the topology history are compressed
// with lz4; what readers get back, and the containment look-up over them, stay the same.
#include <gtest/gtest.h>

#include <string>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

const IdMap kIds = {
    {"$ONE", "24100000-0000-0000-0000-000000000001"},
    {"$TWO", "24100000-0000-0000-0000-000000000002"},
};

// A record shaped like an area's graph, large enough to be compressed (4,000 devices).
const std::string kGraph =
    "(SELECT jsonb_build_object('devices', jsonb_agg(jsonb_build_object('id', format('dev-%s', g), "
    "'router_id', format('10.%s.%s.1', g / 256, g % 256), 'hostname', format('router-%s', g))), "
    "'links', '[]'::jsonb) FROM generate_series(0, 3999) g)";

class Schema241Test : public SchemaTest {
 protected:
  Schema241Test() : SchemaTest("columns241", kIds, "SELECT 1") {}

  void Insert(const char* area) {
    Exec(std::string("INSERT INTO topology_snapshot (area_id, topology_hash, topology_data) VALUES (") + area +
         ", 1, " + kGraph + ")");
  }
  // How the newest record of `area` is stored, whether it reads back as written, and
  // whether the containment look-up finds it by one of its devices.
  std::string Stored(const char* area) {
    return One(std::string("SELECT pg_column_compression(topology_data) || ' ' || (topology_data::text = ") +
               kGraph + "::text)::text || ' ' || (topology_data @> jsonb_build_object('devices', "
               "jsonb_build_array(jsonb_build_object('router_id', '10.3.7.1'))))::text "
               "FROM topology_snapshot WHERE area_id = " + area + " ORDER BY snapshot_time DESC LIMIT 1");
  }
};

TEST_F(Schema241Test, RecordsAreWrittenWithLz4AndReadBackUnchanged) {
  const std::string method =
      "SELECT attcompression::text FROM pg_attribute WHERE attrelid = 'topology_snapshot'::regclass "
      "AND attname = 'topology_data'";
  EXPECT_EQ(One(method), "l");
  Insert("$ONE");
  EXPECT_EQ(Stored("$ONE"), "lz4 true true");
  EXPECT_LT(std::stoll(One("SELECT pg_column_size(topology_data)::text FROM topology_snapshot")) * 2,
            std::stoll(One("SELECT octet_length(" + kGraph + "::text)::text")))
      << "compressed, not stored whole";

  std::string down;
  for (const auto& f : EmbeddedMigrationFiles()) {
    if (f.name.starts_with("000241_") && f.name.ends_with(".down.sql")) down = f.content;
  }
  ASSERT_FALSE(down.empty());
  Exec(down);
  EXPECT_EQ(One(method), "");
  Insert("$TWO");
  EXPECT_EQ(Stored("$TWO"), "pglz true true");
  EXPECT_EQ(Stored("$ONE"), "lz4 true true") << "a record written before stays readable";
}

}  // namespace
}  // namespace lantix::store
