// Migration sources, URL redaction and bcrypt: everything that needs no database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::store {
namespace {

// The default text serves the cases where only the file name matters.
MigrationFile F(std::string name, std::string content = "SELECT 1;") { return {std::move(name), std::move(content)}; }

// The input is deliberately out of order: version 10 comes before 2, and the down file of 2 before
// its up file. Four files must pair up into two migrations, lowest version first, each text in its
// own direction.
TEST(MigrationSourceTest, OrdersVersionsNumerically) {
  auto source = MigrationSource::FromFiles({F("000010_ten.up.sql", "ten up"), F("000010_ten.down.sql", "ten down"),
                                            F("000002_two.down.sql"), F("000002_two.up.sql", "two up")});
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_EQ(source->migrations().size(), 2u);
  EXPECT_EQ(source->migrations()[0].version, 2);
  EXPECT_EQ(source->migrations()[0].title, "two");
  EXPECT_EQ(source->migrations()[0].up, "two up");
  EXPECT_EQ(source->migrations()[1].version, 10);
  EXPECT_EQ(source->migrations()[1].down, "ten down");
  EXPECT_EQ(source->Latest(), 10);
  EXPECT_NE(source->Find(10), nullptr);
  // 5 lies between the two stored versions, so the search stops at 10 and must still report
  // nothing.
  EXPECT_EQ(source->Find(5), nullptr);
}

// Each set breaks one rule of FromFiles and is recognised by a fragment of the error text, so
// rewording those messages means updating this table.
TEST(MigrationSourceTest, RejectsMalformedSets) {
  struct Case {
    const char* what;
    std::vector<MigrationFile> files;
    const char* message;
  };
  const Case cases[] = {
      {"five digits", {F("00001_a.up.sql"), F("00001_a.down.sql")}, "is not named NNNNNN_title"},
      {"upper-case title", {F("000001_Create.up.sql"), F("000001_Create.down.sql")}, "is not named"},
      {"stray file", {F("000001_a.up.sql"), F("000001_a.down.sql"), F("README.md")}, "\"README.md\" is not named"},
      {"no down file", {F("000001_a.up.sql")}, "version 1 (a) has no down file"},
      {"no up file", {F("000001_a.down.sql")}, "version 1 (a) has no up file"},
      {"two titles", {F("000001_a.up.sql"), F("000001_b.down.sql")}, "version 1 has two titles"},
      {"two up files", {F("000001_a.up.sql"), F("000001_a.up.sql"), F("000001_a.down.sql")}, "two up files"},
      {"version zero", {F("000000_a.up.sql"), F("000000_a.down.sql")}, "version 0"},
  };
  // FromFiles takes its list by value and moves the contents out of it, so the const case hands
  // over a copy.
  for (const auto& c : cases) {
    auto source = MigrationSource::FromFiles(c.files);
    // A fatal check, since reading error() below makes sense only for a failed result; the first
    // set wrongly accepted ends the test.
    ASSERT_FALSE(source) << c.what;
    EXPECT_NE(source.error().message().find(c.message), std::string::npos)
        << c.what << ": " << source.error().message();
  }
}

// The arrays compiled into the library are exactly the *.sql files of the directory.
TEST(EmbeddedMigrationsTest, MatchesTheDirectory) {
  namespace fs = std::filesystem;
  // The path leads into the source tree, so the test needs the checkout at run time and not just
  // the binary.
  fs::path dir = fs::path(testutil::SourceDir()) / "internal/store/migrations/sql";
  std::map<std::string, std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".sql") continue;
    // Binary mode keeps line endings untouched, as the comparison is byte for byte.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    on_disk[entry.path().filename().string()] = content.str();
  }
  // Maps on both sides make the comparison independent of directory order and of the order in the
  // embedded array.
  std::map<std::string, std::string> embedded;
  for (auto& f : EmbeddedMigrationFiles()) embedded[f.name] = f.content;
  EXPECT_EQ(embedded, on_disk);

  auto source = EmbeddedMigrations();
  ASSERT_TRUE(source) << source.error().message();
  // A lower bound, so that adding a migration does not break the test.
  EXPECT_GE(source->Latest(), 30);
  EXPECT_EQ(source->migrations().front().version, 1);
  EXPECT_EQ(source->Find(7)->title, "seed_admin_user");
  // The numbers 67 and 192 are never used.
  EXPECT_EQ(source->Find(67), nullptr);
  EXPECT_EQ(source->Find(192), nullptr);
}

// The mask has a fixed width, so the length of the password does not show. The password runs up to
// the last @ before the host: in u:a/b@c@db neither the slash nor the first @ ends it. A password
// given as a query parameter is masked too, and URLs without one come back unchanged.
TEST(RedactURLTest, HidesPasswords) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://lantix:s3cret@db:5432/lantix?sslmode=disable", "postgres://lantix:xxxxx@db:5432/lantix?sslmode=disable"},
      {"postgresql://lantix@db/lantix", "postgresql://lantix@db/lantix"},
      {"postgres://u:p%40ss@db/x", "postgres://u:xxxxx@db/x"},
      {"postgres://u:a/b@c@db/x", "postgres://u:xxxxx@db/x"},
      {"postgres://db/x?user=u&password=hunter2&sslmode=require", "postgres://db/x?user=u&password=xxxxx&sslmode=require"},
      {"postgres://db/x", "postgres://db/x"},
  };
  // A non-fatal check, so one wrong case does not hide the others; the URL in the message tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace lantix::store
