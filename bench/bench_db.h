// The database of a benchmark program: created once on the server of
// LANTIX_TEST_DATABASE_URL, filled once, shared by the program's benchmarks and dropped
// at exit. A benchmark that cannot have it is skipped with the reason.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "internal/logging/logging.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::bench {

// A store on `url` that logs only errors, migrated first unless `migrate` is false.
inline Result<std::unique_ptr<store::postgres::Store>> OpenStore(const std::string& url, int max_conns,
                                                                 bool migrate = true) {
  if (migrate) {
    if (auto st = store::RunMigrations(url); !st) return Fail(Wrap(st.error(), "migrations"));
  }
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  return store::postgres::New(Context::Background(), url, logging::Logger(quiet),
                              {store::postgres::WithMaxConns(max_conns)});
}

// Env has `admin` and `url` (text) and `store` (a pointer to a store); `fill(Env&)`
// opens the store and fills the database, returning a Status.
template <typename Env, typename Fill>
Env* SharedDatabase(benchmark::State& state, const char* name_prefix, Fill fill) {
  static Env* env = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [&] {
    env = new Env;
    const char* admin = std::getenv("LANTIX_TEST_DATABASE_URL");
    if (!admin || !*admin) {
      error = "LANTIX_TEST_DATABASE_URL is not set";
      return;
    }
    env->admin = admin;
    env->url = testutil::CreateTestDatabase(env->admin, name_prefix);
    std::atexit([] {
      if (env->store) env->store->Close();
      testutil::DropTestDatabase(env->admin, env->url);
    });
    if (Status st = fill(*env); !st) {
      error = st.error().message();
      env->store.reset();
    }
  });
  if (!env->store) state.SkipWithError(error.c_str());
  return env;
}

}  // namespace lantix::bench
