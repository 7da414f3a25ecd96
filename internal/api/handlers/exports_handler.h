// The exports group: the devices of a scope as CSV or JSON, the configuration backup
// document and its import, and the database dump and restore through pg_dump and
// psql, and the topology drawing. Sources: exports_devices.cpp, exports_backup.cpp,
// exports_database.cpp, exports_restore.cpp (the staging of a restore upload) and
// exports_visio.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"
#include "internal/api/handlers/sql_screen.h"

namespace lantix::store {
class Store;
}

namespace lantix::api::handlers {

// Total and available bytes of the filesystem holding a path.
struct DiskSpace {
  uint64_t total = 0, available = 0;
};
using restoreDiskSpaceFn = std::function<Result<DiskSpace>(const std::string& path)>;
Result<DiskSpace> statRestoreDiskSpace(const std::string& path);

// A pull reader of bytes: up to `n` bytes into `buf`, 0 at the end, an error when
// the source fails.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// A staged restore file: open, rewound, removed when this goes.
class StagedRestore {
 public:
  StagedRestore(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~StagedRestore();
  StagedRestore(const StagedRestore&) = delete;
  StagedRestore& operator=(const StagedRestore&) = delete;
  const std::string& Path() const { return path_; }
  int FD() const { return fd_; }
  // The line of the file on which its first statement ends (1 for the first line);
  // 0 when no statement ends before the file does, so that all of it is one.
  uint64_t FirstStatementLine() const { return first_statement_line_; }
  void SetFirstStatementLine(uint64_t line) { first_statement_line_ = line; }

 private:
  std::string path_;
  int fd_;
  uint64_t first_statement_line_ = 0;
};

struct RestorePolicy {
  int64_t max_size = 0;  // 0: no limit
  std::string stage_dir{};
  int64_t min_free_bytes = 0;
  int min_free_percent = 0;
  restoreDiskSpaceFn disk_space{};  // none: no capacity checks
};

// Screens the SQL while writing it to a new file of the staging directory.
std::expected<std::unique_ptr<StagedRestore>, RestoreError> stageSQLRestoreWithCapacity(const ByteSource& sql,
                                                                                        const RestorePolicy& p);
RestoreStatus checkStagingRestoreCapacity(const std::string& dir, uint64_t projected, uint64_t chunk,
                                          int64_t min_free_bytes, int min_free_percent,
                                          const restoreDiskSpaceFn& disk_space);
// The free space a checked filesystem keeps: the larger of the bytes and the share.
uint64_t restoreReserve(uint64_t total, int64_t min_free_bytes, int min_free_percent);
bool isLocalDatabaseURL(std::string_view url);
// The URL without its password, and the password (empty when it has none).
std::pair<std::string, std::string> parseDatabaseURL(std::string_view url);

class ExportsHandler : public GroupBase, private AreaScope {
 public:
  ExportsHandler(HandlerContext& hc, store::Store& st);

  void Bind(httpd::Bindings& b);

  void ExportDevices(Request& req, Response& res);
  void ExportConfig(Request& req, Response& res);
  void ImportConfig(Request& req, Response& res);
  void ExportDatabase(Request& req, Response& res);
  void ImportDatabase(Request& req, Response& res);
  void ExportVisio(Request& req, Response& res);

  // What each migrated endpoint reads and answers (beside its handler).
  static const Endpoint kExportDevices, kExportVisio, kExportConfig, kImportConfig, kExportDatabase, kImportDatabase;

  // Tests: the filesystem statistics and the programs' names.
  void SetDiskSpaceFn(restoreDiskSpaceFn fn) { restoreDiskSpace_ = std::move(fn); }
  void SetVisioConverter(std::string program) { visio_converter_ = std::move(program); }
  void SetPrograms(std::string pg_dump, std::string psql) {
    pg_dump_ = std::move(pg_dump);
    psql_ = std::move(psql);
  }

 private:
  RestoreStatus checkDatabaseRestoreCapacity(const StagedRestore& staged) const;

  store::Store& st_;
  std::string visio_converter_;  // empty: the drawing's default converter
  restoreDiskSpaceFn restoreDiskSpace_;
  std::string pg_dump_ = "pg_dump", psql_ = "psql";
  std::mutex dbBackupMu;
  std::map<std::string, Time> dbBackupLast;
};

}  // namespace lantix::api::handlers
