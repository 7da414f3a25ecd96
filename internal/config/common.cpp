#include "internal/config/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/config/quote.h"

namespace lantix::config {
namespace {

Error FileError(const std::string& path, int err) {
  Code code = err == ENOENT ? Code::kNotFound : err == EACCES ? Code::kPermissionDenied : Code::kInvalid;
  return Error(code, "read config file " + QuoteText(path) + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(FileError(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Code::kInvalid, "read config file " + QuoteText(path) + ": not a regular file");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(FileError(path, err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace lantix::config
