// Database handles the end-to-end tests share: a test database dropped at the end of
// the test and a store closed before it.
#pragma once

#include <memory>
#include <string>

#include "internal/store/postgres/store.h"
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

}  // namespace lantix::e2e
