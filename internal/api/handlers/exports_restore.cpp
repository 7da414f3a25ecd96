// The staging of a restore upload: the SQL is screened in the same single read that
// writes it to a file of the staging directory, with the size limit and the disk
// space checked as it grows.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "internal/api/handlers/exports_handler.h"

namespace lantix::api::handlers {

namespace {

// Stages the SQL of a restore in a file and decides whether the disks have room for it.
// stageSQLRestoreWithCapacity pulls bytes from the source, cuts them into line fragments, and
// passes each one through the size limit, the screen and the space check before it may be written.
// Its StagedRestore owns the file, so an error on the way removes what was written.
// checkDatabaseRestoreCapacity later takes the finished file and compares its size with the space
// of the database's filesystem. Both checks share restoreReserve and sums that saturate.
std::unexpected<RestoreError> StagingFailed(std::string_view what, std::string_view cause) {
  return std::unexpected(
      RestoreError{RestoreFault::kStagingFailed, fmt::format("restore staging failed: {}: {}", what, cause)});
}

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself. A sum past the top stays at the
// maximum, which asks for more than a disk has, where a wrapped sum would be small and pass.
uint64_t AddSat(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

}  // namespace

// Both the descriptor and the name belong to this object, so code that takes FD() or Path() must
// not close or remove them and must be done before the object goes.
StagedRestore::~StagedRestore() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<DiskSpace> statRestoreDiskSpace(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return Fail(Code::kInternal, std::strerror(errno));
  // Block counts are in units of f_frsize. f_bavail is what an unprivileged process may use,
  // without the blocks kept for root.
  return DiskSpace{static_cast<uint64_t>(s.f_blocks) * s.f_frsize, static_cast<uint64_t>(s.f_bavail) * s.f_frsize};
}

// A setting of zero or less adds no reserve. With total 1050 and 10 percent the share is 10 * 10 +
// 50 * 10 / 100 = 105; a byte setting of 200 would win over it.
uint64_t restoreReserve(uint64_t total, int64_t min_free_bytes, int min_free_percent) {
  uint64_t by_bytes = min_free_bytes > 0 ? static_cast<uint64_t>(min_free_bytes) : 0;
  uint64_t by_share = 0;
  if (min_free_percent > 0) {
    // Whole numbers first, without overflow for any filesystem size.
    by_share = total / 100 * static_cast<uint64_t>(min_free_percent) +
               total % 100 * static_cast<uint64_t>(min_free_percent) / 100;
  }
  return std::max(by_bytes, by_share);
}

namespace {

std::unexpected<RestoreError> CapacityError(const std::string& path, uint64_t available, uint64_t required) {
  return std::unexpected(RestoreError{
      RestoreFault::kInsufficientSpace,
      fmt::format("{}: insufficient disk space for restore (available={} required={})", path, available, required)});
}

}  // namespace

// disk_space has to be callable; the staging tests it before each call. The need is reserve +
// projected + chunk, and having exactly that much passes: a reserve of 100, 500 projected and a
// chunk of 50 need 650, so 649 available fails.
RestoreStatus checkStagingRestoreCapacity(const std::string& dir, uint64_t projected, uint64_t chunk,
                                          int64_t min_free_bytes, int min_free_percent,
                                          const restoreDiskSpaceFn& disk_space) {
  auto space = disk_space(dir);
  if (!space) return StagingFailed("inspect staging filesystem", space.error().message());
  uint64_t required = AddSat(AddSat(restoreReserve(space->total, min_free_bytes, min_free_percent), projected), chunk);
  if (space->available >= required) return {};
  return CapacityError(dir, space->available, required);
}

std::expected<std::unique_ptr<StagedRestore>, RestoreError> stageSQLRestoreWithCapacity(const ByteSource& sql,
                                                                                        const RestorePolicy& p) {
  const std::string dir = p.stage_dir.empty() ? "/var/lib/lantix/restore" : p.stage_dir;
  std::error_code ec;
  // create_directories returns true only when it made the directory, so the mode of one that was
  // already there is left alone.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return StagingFailed("create directory", ec.message());
  std::string path = dir + "/lantix-restore-XXXXXX.sql";
  // The 4 is the length of ".sql", which follows the X's. mkstemps writes the chosen name into
  // path, so path must be read only after this call.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return StagingFailed("create file", std::strerror(errno));
  // From here on every return that does not hand out staged closes and removes the file.
  auto staged = std::make_unique<StagedRestore>(path, fd);

  constexpr size_t kBuffer = 262144;
  std::vector<char> buf(kBuffer);
  // The order flushed <= start <= end holds throughout; [start, end) is read but not yet screened.
  size_t start = 0, end = 0, flushed = 0;  // [flushed, start) screened and not yet written
  bool eof = false, at_line_start = true;
  uint64_t total = 0, next_check = 0, line = 1;
  sqlScreenState screen;

  auto write_out = [&](size_t upto) -> RestoreStatus {
    // write may take only part of the bytes, so the loop goes on from where it stopped. A full
    // disk gets its own fault, apart from other write errors.
    while (flushed < upto) {
      ssize_t n = ::write(fd, buf.data() + flushed, upto - flushed);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSPC)
          return std::unexpected(RestoreError{RestoreFault::kInsufficientSpace,
                                              fmt::format("{}: insufficient disk space for restore: write file: {}",
                                                          dir, std::strerror(errno))});
        return StagingFailed("write file", std::strerror(errno));
      }
      flushed += static_cast<size_t>(n);
    }
    return {};
  };

  while (true) {
    // The next fragment: up to and including a line feed, or the full buffer.
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start));
    size_t frag_end;
    bool complete;
    if (nl) {
      frag_end = static_cast<size_t>(nl - buf.data()) + 1;
      // A line longer than the 262144 byte buffer is screened in pieces; complete stays false so
      // that the screen and the line count treat the next piece as the same line.
      complete = true;
    } else if (end - start == kBuffer) {
      frag_end = end;
      complete = false;
    } else if (eof) {
      if (end == start) break;
      frag_end = end;
      complete = true;
    } else {
      // Room for more: write what was screened, move the rest to the front, read.
      if (auto st = write_out(start); !st) return std::unexpected(st.error());
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = flushed = 0;
      }
      // Here fewer than kBuffer bytes are pending and they sit at the front, so the room asked for
      // is never 0. That matters because a read of 0 bytes means the end.
      auto n = sql(buf.data() + end, kBuffer - end);
      if (!n) return std::unexpected(RestoreError{RestoreFault::kInvalid, "read restore SQL: " + n.error().message()});
      if (*n == 0) eof = true;
      end += *n;
      continue;
    }
    size_t len = frag_end - start;
    // Tested before the fragment is screened or written, with line ends counted. Under a limit of
    // 100, a total of 60 takes 40 more bytes but not 41.
    if (p.max_size > 0 && total + len > static_cast<uint64_t>(p.max_size))
      return std::unexpected(RestoreError{RestoreFault::kTooLarge, "decompressed restore exceeds configured size limit"});
    std::string_view frag(buf.data() + start, len);
    if (complete && !frag.empty() && frag.back() == '\n') {
      // The line end is hidden from the screen only; the file gets the bytes unchanged.
      frag.remove_suffix(1);
      if (!frag.empty() && frag.back() == '\r') frag.remove_suffix(1);
    }
    if (auto st = screen.checkFragment(frag, at_line_start, complete); !st) return std::unexpected(st.error());
    // Where psql will send the first statement: an error it reports up to that line
    // is the file's own first statement refused.
    if (staged->FirstStatementLine() == 0 && screen.statementsEnded() > 0) staged->SetFirstStatementLine(line);
    if (complete) ++line;
    uint64_t projected = total + len;
    // The filesystem is asked at the first fragment and then after each further 64 MiB, not for
    // every line.
    if (p.disk_space && (total == 0 || projected >= next_check)) {
      if (auto st = checkStagingRestoreCapacity(dir, projected, len, p.min_free_bytes, p.min_free_percent,
                                                p.disk_space);
          !st)
        return std::unexpected(st.error());
      next_check = projected + (64ULL << 20);
    }
    total = projected;
    at_line_start = complete;
    start = frag_end;
    if (start == end) {
      if (auto st = write_out(start); !st) return std::unexpected(st.error());
      start = end = flushed = 0;
    }
  }
  if (auto st = write_out(start); !st) return std::unexpected(st.error());
  // The screen gives its last verdict only once the input has ended, so the file may not be handed
  // out before this.
  if (auto st = screen.finish(); !st) return std::unexpected(st.error());
  if (p.disk_space) {
    if (auto st = checkStagingRestoreCapacity(dir, total, 0, p.min_free_bytes, p.min_free_percent, p.disk_space); !st)
      return std::unexpected(st.error());
  }
  // The descriptor stands at the end after writing; a reader of FD() has to start at the first
  // byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) return StagingFailed("rewind file", std::strerror(errno));
  return staged;
}

RestoreStatus ExportsHandler::checkDatabaseRestoreCapacity(const StagedRestore& staged) const {
  // Without a configured directory, or with a database on another host, there is nothing local to
  // measure and the restore is let through.
  if (hc_.restore_database_dir.empty()) return {};
  if (!isLocalDatabaseURL(hc_.database_url)) {
    log_.Warn("database restore: remote PostgreSQL filesystem capacity cannot be checked locally");
    return {};
  }
  struct stat st {};
  if (::fstat(staged.FD(), &st) != 0) return StagingFailed("inspect staged SQL", std::strerror(errno));
  auto space = restoreDiskSpace_(hc_.restore_database_dir);
  if (!space) return StagingFailed("inspect database filesystem", space.error().message());
  uint64_t required = AddSat(restoreReserve(space->total, hc_.restore_min_free_bytes, hc_.restore_min_free_percent),
                             static_cast<uint64_t>(st.st_size));
  if (space->available < required) return CapacityError(hc_.restore_database_dir, space->available, required);
  return {};
}

}  // namespace lantix::api::handlers
