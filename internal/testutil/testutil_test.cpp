#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>

namespace lantix::testutil {
namespace {

TEST(TestDatabase, CreateConnectAndDrop) {
  LANTIX_REQUIRE_DATABASE(admin);
  std::string url = CreateTestDatabase(admin, "testutil");
  {
    pqxx::connection conn(url);
    pqxx::work tx(conn);
    EXPECT_EQ(tx.exec1("SELECT 1")[0].as<int>(), 1);
    EXPECT_NE(url, admin);
  }
  DropTestDatabase(admin, url);
  EXPECT_THROW(pqxx::connection{url}, pqxx::broken_connection);
}

}  // namespace
}  // namespace lantix::testutil
