// Helpers shared by the schema tests (columns_*_test.cpp; not part of the library): a
// fixture that builds a test database from the migrations and one file's fixture rows,
// the column record and the comparisons with the server's catalogue, and the table
// loops for refused rows, deletes and seeded settings.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <pqxx/pqxx>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::schematest {

inline constexpr const char* kTz = "timestamp with time zone";
inline constexpr const char* kVarchar = "character varying";

// Fixed row IDs by the name that stands for them in test SQL ("$NET").
using IdMap = std::map<std::string, const char*>;

// `sql` with every $NAME of `ids` replaced by its ID as a quoted literal. Whole names
// only, so $TARGET leaves $TARGET2 alone.
inline std::string SubstituteIds(std::string sql, const IdMap& ids) {
  for (const auto& [name, id] : ids) {
    for (auto pos = sql.find(name); pos != std::string::npos; pos = sql.find(name, pos)) {
      char next = pos + name.size() < sql.size() ? sql[pos + name.size()] : ' ';
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '_') {
        pos += name.size();
        continue;
      }
      sql.replace(pos, name.size(), std::string("'") + id + "'");
    }
  }
  return sql;
}

// The first column of the first row of `sql` on the database of `url`, "" for null or
// no row.
inline std::string QueryOne(const std::string& url, const std::string& sql) {
  pqxx::connection conn(url);
  pqxx::nontransaction tx(conn);
  auto r = tx.exec(sql);
  return r.empty() || r[0][0].is_null() ? "" : r[0][0].as<std::string>();
}

struct Column {
  const char* table;
  const char* column;
  const char* type;      // information_schema.columns.data_type
  bool nullable;
  int length;            // character_maximum_length; 0 when none
  const char* fallback;  // column_default as the server prints it; nullptr when none
};

// Table -> "column: description" of each column, in order.
using ColumnsByTable = std::map<std::string, std::vector<std::string>>;

inline std::string DescribeColumn(const std::string& column, const std::string& type, bool nullable, int length,
                                  const char* fallback) {
  return column + ": " + type + (length ? "(" + std::to_string(length) + ")" : "") +
         (nullable ? " null" : " not null") + " default=" + (fallback ? fallback : "none");
}

// Adds `columns` to `out` in their order: under `table` when given (a list that several
// tables share), else under each record's own table.
inline void AddColumns(ColumnsByTable& out, std::span<const Column> columns, const char* table = nullptr) {
  for (const auto& c : columns) {
    out[table ? table : c.table].push_back(DescribeColumn(c.column, c.type, c.nullable, c.length, c.fallback));
  }
}

// Primary, unique and foreign keys of a table, ordered by kind and constraint name.
inline std::string Keys(const char* table) {
  return std::string(
             "SELECT string_agg(contype::text || ':' || pg_get_constraintdef(oid), ' | ' ORDER BY contype, conname) "
             "FROM pg_constraint WHERE contype IN ('p', 'u', 'f') AND conrelid = '") +
         table + "'::regclass";
}

// The embedded migration set cut after version `last`.
inline MigrationSource EmbeddedUntil(int64_t last) {
  std::vector<MigrationFile> files;
  for (auto& file : EmbeddedMigrationFiles()) {
    if (std::stoll(file.name.substr(0, 6)) <= last) files.push_back(std::move(file));
  }
  auto source = MigrationSource::FromFiles(std::move(files));
  EXPECT_TRUE(source) << source.error().message();
  return source ? *source : MigrationSource();
}

// A statement and the SQLSTATE it must fail with, "" when it must succeed.
struct StatementCase {
  const char* what;
  const char* sql;
  const char* sqlstate;
};

// A change and a query that answers one text after it.
struct ActionCase {
  const char* what;
  const char* action;
  const char* check;
  const char* expected;
};

// A query and the one text it must answer.
using Answer = std::pair<std::string, std::string>;

// A fresh database per test, named after `db_prefix`. With a fixture, SetUp runs the
// whole embedded migration set and commits the fixture; without one, the test migrates
// it itself.
class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest(const char* db_prefix, const IdMap& ids, const char* fixture = nullptr)
      : db_prefix_(db_prefix), ids_(ids), fixture_(fixture) {}

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    admin_url_ = admin_url;
    url_ = testutil::CreateTestDatabase(admin_url_, db_prefix_);
    if (fixture_ == nullptr) return;
    auto status = RunMigrations(url_);
    ASSERT_TRUE(status) << status.error().message();
    Exec(fixture_);
  }
  void TearDown() override {
    if (!url_.empty()) testutil::DropTestDatabase(admin_url_, url_);
  }

  std::string Sub(const std::string& sql) const { return SubstituteIds(sql, ids_); }

  // Runs `sql` in one committed transaction.
  void Exec(const std::string& sql) {
    pqxx::connection conn(url_);
    pqxx::work tx(conn);
    tx.exec(Sub(sql));
    tx.commit();
  }

  // The first column of the first row, "" for null or no row.
  std::string One(const std::string& sql) { return QueryOne(url_, Sub(sql)); }

  // Each table of `expected` has exactly these columns, in this order, in `schema` (an
  // SQL expression).
  void ExpectColumns(const ColumnsByTable& expected, const char* schema = "'public'") {
    pqxx::connection conn(url_);
    pqxx::nontransaction tx(conn);
    for (const auto& [table, columns] : expected) {
      auto rows = tx.exec_params(
          std::string("SELECT column_name, data_type, is_nullable, COALESCE(character_maximum_length, 0), "
                      "column_default FROM information_schema.columns WHERE table_schema = ") +
              schema + " AND table_name = $1 ORDER BY ordinal_position",
          table);
      std::vector<std::string> actual;
      for (const auto& row : rows) {
        std::string fallback = row[4].is_null() ? "" : row[4].as<std::string>();
        actual.push_back(DescribeColumn(row[0].as<std::string>(), row[1].as<std::string>(),
                                        row[2].as<std::string>() == "YES", row[3].as<int>(),
                                        row[4].is_null() ? nullptr : fallback.c_str()));
      }
      EXPECT_EQ(actual, columns) << "table " << table;
    }
  }

  void ExpectAnswers(const std::vector<Answer>& checks) {
    for (const auto& [sql, expected] : checks) {
      EXPECT_EQ(One(sql), expected) << sql;
    }
  }

  // Each statement fails with its SQLSTATE, or succeeds where that is "".
  void ExpectSqlStates(std::span<const StatementCase> cases) {
    for (const auto& c : cases) {
      pqxx::connection conn(url_);
      pqxx::work tx(conn);  // never committed: every case starts from the same rows
      try {
        tx.exec(Sub(c.sql));
        EXPECT_STREQ(c.sqlstate, "") << c.what << ": accepted";
      } catch (const pqxx::sql_error& e) {
        EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.what << ": " << e.what();
      }
    }
  }

  // Each check answers its text after its action ("" for null).
  void ExpectAfterActions(std::span<const ActionCase> cases) {
    for (const auto& c : cases) {
      pqxx::connection conn(url_);
      pqxx::work tx(conn);  // rolled back at the end of each case
      tx.exec(Sub(c.action));
      auto r = tx.exec(Sub(c.check));
      EXPECT_EQ(r[0][0].is_null() ? "" : r[0][0].as<std::string>(), c.expected) << c.what;
    }
  }

  // Each system setting has its value; "<missing>" for one that must not exist.
  void ExpectSettings(std::span<const std::pair<const char*, const char*>> settings) {
    for (const auto& [key, value] : settings) {
      EXPECT_EQ(One(std::string("SELECT COALESCE((SELECT value FROM system_setting WHERE key = '") + key +
                    "'), '<missing>')"),
                value)
          << key;
    }
  }

  std::string admin_url_;
  std::string url_;

 private:
  const char* db_prefix_;
  const IdMap& ids_;
  const char* fixture_;
};

}  // namespace lantix::store::schematest
