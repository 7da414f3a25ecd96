#include "internal/testutil/testutil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <pqxx/pqxx>
#include <stdexcept>
#include <unistd.h>

namespace lantix::testutil {

std::string ServerFromEnv(const char* var) {
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v && *v && std::string(v) != "false" && std::string(v) != "0";
}

namespace {
// Replaces the database name in a postgres:// URL.
std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string head = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + db + tail;
}

std::string DatabaseName(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  if (slash == std::string::npos) return "";
  return url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
}
}  // namespace

std::string CreateTestDatabase(const std::string& admin_url, const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = fmt::format("t_{}_{}_{}_{}", prefix, getpid(), counter++, stamp % 1000000);
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  pqxx::connection conn(admin_url);
  pqxx::nontransaction tx(conn);
  tx.exec("CREATE DATABASE " + tx.quote_name(name));
  return WithDatabase(admin_url, name);
}

void DropTestDatabase(const std::string& admin_url, const std::string& db_url) {
  std::string name = DatabaseName(db_url);
  if (name.empty()) return;
  pqxx::connection conn(admin_url);
  pqxx::nontransaction tx(conn);
  tx.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                 name);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
}

std::string LantixBinary() { return ServerFromEnv("LANTIX_BINARY"); }

std::string SourceDir() {
  std::string v = ServerFromEnv("LANTIX_SOURCE_DIR");
  return v.empty() ? std::string(LANTIX_SOURCE_DIR_DEFAULT) : v;
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace lantix::testutil
