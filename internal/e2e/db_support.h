// Database handles the end-to-end tests share: a test database dropped at the end of
// the test and a store closed before it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "internal/e2e/harness.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {

struct TestDatabase {
  std::string admin_url, url;
  ~TestDatabase() {
    if (!url.empty()) testutil::DropTestDatabase(admin_url, url);
  }
};

struct OpenStore {
  std::unique_ptr<store::postgres::Store> st;
  ~OpenStore() {
    if (st) st->Close();
  }
};

// Migrates the test database with `binary migrate`, as an operator would, and opens a
// store on it that logs only errors. Gives "" on success, otherwise what went wrong.
inline std::string MigrateAndOpen(const Context& ctx, const std::string& binary, const std::string& url,
                                  OpenStore& os) {
  using namespace std::chrono_literals;
  auto migrated = RunCommand({binary, "migrate", "--db-url", url}, 120s);
  if (!migrated.ok()) return "migrate: " + migrated.output + migrated.errors;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  auto st = store::postgres::New(ctx, url, logging::Logger(quiet));
  if (!st) return "open store: " + st.error().message();
  os.st = std::move(*st);
  return "";
}

// Registers a collector as an operator would before it runs (the engine drops
// snapshots of collectors it does not know): enabled, with `home_area_id` as its home.
// Gives "" on success, otherwise what went wrong.
inline std::string RegisterCollector(const Context& ctx, store::Store& st, const std::string& name,
                                     const std::string& home_area_id) {
  store::CollectorConfig cfg;
  cfg.Name = name;
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = home_area_id;
  auto created = st.CreateCollectorConfig(ctx, cfg);
  return created ? "" : "register collector " + name + ": " + created.error().message();
}

}  // namespace lantix::e2e
