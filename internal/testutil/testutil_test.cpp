#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <cstdlib>
#include <optional>
#include <string>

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

// Only "1" rewrites golden files: any other value, "0" first of all, compares.
TEST(UpdateGolden, OnlyOneRewrites) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("LANTIX_UPDATE_GOLDEN")) saved = v;
  struct Case {
    const char* value;  // nullptr: unset
    bool update;
  } cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"true", false},
      {"yes", false},   {"01", false}, {"1 ", false}, {"1", true},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("LANTIX_UPDATE_GOLDEN", c.value, 1);
    else unsetenv("LANTIX_UPDATE_GOLDEN");
    EXPECT_EQ(UpdateGolden(), c.update) << (c.value ? c.value : "(unset)");
  }
  if (saved) setenv("LANTIX_UPDATE_GOLDEN", saved->c_str(), 1);
  else unsetenv("LANTIX_UPDATE_GOLDEN");
}

}  // namespace
}  // namespace lantix::testutil
