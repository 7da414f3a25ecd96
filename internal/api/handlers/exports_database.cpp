// The database dump through pg_dump, streamed to the client as it is made, and the
// restore through psql of a screened and staged upload, in one transaction that
// replaces the public schema and checks that a schema of this system came back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/api/handlers/exports_common.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/auth/tokens.h"
#include "internal/base/work_pool.h"
#include "internal/store/session_limits.h"

extern char** environ;

namespace lantix::api::handlers {

namespace {

constexpr std::string_view kRestorePrologue =
    "DROP SCHEMA IF EXISTS ag_catalog CASCADE; DROP SCHEMA public CASCADE; CREATE SCHEMA public;\n";
constexpr std::string_view kRestoreUnreachable = "database unavailable for restore; the existing database was preserved";
constexpr std::string_view kRestoreEpilogue =
    "\n"
    "DO $lantix_restore_verify$\n"
    "BEGIN\n"
    "    IF to_regclass('public.schema_migrations') IS NULL\n"
    "       OR to_regclass('public.network') IS NULL\n"
    "       OR to_regclass('public.app_user') IS NULL THEN\n"
    "        RAISE EXCEPTION 'restore does not contain an Lantix database schema';\n"
    "    END IF;\n"
    "END\n"
    "$lantix_restore_verify$;\n";

// The program's path on the search path (or the name itself when it holds a slash).
std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (executable(cand)) return cand;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// A child process started from an argument vector (no shell), its standard input,
// output and error as pipes. The destructor kills and reaps a child still running.
class Child {
 public:
  ~Child() {
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  // Starts `argv` with the process's environment and `extra_env`; `merge_err` sends
  // standard error to the output pipe.
  Status Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool want_stdin,
               bool merge_err) {
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto fail = [&](const char* what) {
      int e = errno;
      for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
        if (fd >= 0) ::close(fd);
      return Fail(Code::kInternal, fmt::format("{}: {}", what, std::strerror(e)));
    };
    if (want_stdin && ::pipe2(pin, O_CLOEXEC) != 0) return fail("stdin pipe");
    if (::pipe2(pout, O_CLOEXEC) != 0) return fail("stdout pipe");
    if (!merge_err && ::pipe2(perr, O_CLOEXEC) != 0) return fail("stderr pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (want_stdin) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, merge_err ? pout[1] : perr[1], 2);
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& x : extra_env)
        if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env_store.emplace_back(kv);
    }
    for (const auto& x : extra_env) env_store.push_back(x);
    std::vector<char*> envp, args;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (pin[0] >= 0) ::close(pin[0]);
    ::close(pout[1]);
    if (perr[1] >= 0) ::close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    if (rc != 0) {
      pid = -1;
      return Fail(Code::kInternal, fmt::format("start {}: {}", argv[0], std::strerror(rc)));
    }
    return Ok();
  }
  // Waits for the child; the error describes a non-zero exit or a signal.
  Status Wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail(Code::kInternal, std::strerror(errno));
    }
    reaped = true;
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    if (WIFEXITED(status)) return Fail(Code::kInternal, fmt::format("exit status {}", WEXITSTATUS(status)));
    return Fail(Code::kInternal, fmt::format("signal {}", WTERMSIG(status)));
  }
  void Kill() {
    if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
  }

  pid_t pid = -1;
  bool reaped = false;
  int exit_code = -1;  // once waited for; -1 after a signal
  int in = -1, out = -1, err = -1;
};

// psql's exit status when it could not reach the server, or lost it.
constexpr int kPsqlConnectionFailed = 2;
// psql's exit status when a statement of its input failed under ON_ERROR_STOP.
constexpr int kPsqlStatementFailed = 3;

// The line of psql's standard input on which the statement that stopped it ended, as
// its "psql:<stdin>:N: ERROR:" line says; 0 when its output names none.
uint64_t FailedInputLine(std::string_view output) {
  constexpr std::string_view kAt = "psql:<stdin>:";
  for (size_t at = output.find(kAt); at != std::string_view::npos; at = output.find(kAt, at + 1)) {
    std::string_view rest = output.substr(at + kAt.size());
    uint64_t line = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (ec != std::errc() || end == rest.data()) continue;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    if (rest.starts_with(": ERROR:") || rest.starts_with(": FATAL:")) return line;
  }
  return 0;
}

ssize_t ReadSome(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// As ReadSome, but only while `ctx` lives: once it ended (its deadline, its client
// gone) -1 with errno ETIMEDOUT, so that a child that never writes holds nobody.
ssize_t ReadSomeWithin(const Context& ctx, int fd, char* buf, size_t n) {
  while (true) {
    if (ctx.Done()) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0) return ReadSome(fd, buf, n);
  }
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Collects a pipe to its end on a thread of its own (the request's of `ctx`), keeping
// at most `cap` bytes.
class PipeCollector {
 public:
  PipeCollector(const Context& ctx, int fd, size_t cap) : fd_(fd) {
    thread_ = RequestThread(ctx, [this, cap] {
      char buf[8192];
      while (true) {
        ssize_t r = ReadSome(fd_, buf, sizeof buf);
        if (r <= 0) break;
        if (text_.size() < cap) text_.append(buf, std::min(static_cast<size_t>(r), cap - text_.size()));
      }
    });
  }
  ~PipeCollector() { Join(); }
  const std::string& Join() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  int fd_;
  RequestThread thread_;
  std::string text_;
};

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// A media type and its parameters ("multipart/form-data; boundary=x"); nothing when
// it does not parse.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string type = Lower(Trimmed(v.substr(0, semi)));
  size_t slash = type.find('/');
  if (type.empty() || slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';')) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = Lower(Trimmed(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '\\' && !rest.empty()) {
          value.push_back(rest.front());
          rest.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t end = rest.find(';');
      value = Trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (key.empty()) return std::nullopt;
    params[key] = value;
  }
  return std::make_pair(type, params);
}

// A multipart/form-data body read part by part from a byte source, never holding
// more than a small window of it.
class MultipartReader {
 public:
  enum class Fault { kNone, kMalformed, kRead };
  MultipartReader(ByteSource src, const std::string& boundary) : src_(std::move(src)), delim_("\r\n--" + boundary) {
    // The body's first delimiter has no line break before it.
    buf_ = "\r\n";
  }
  // Moves to the next part; false at the closing delimiter (or on a fault).
  bool NextPart(std::map<std::string, std::string>& headers) {
    headers.clear();
    if (done_ || fault_ != Fault::kNone) return false;
    if (in_part_) {
      char sink[65536];
      while (true) {
        auto n = Read(sink, sizeof sink);
        if (!n || *n == 0) break;
      }
      if (fault_ != Fault::kNone) return false;
    } else if (!started_) {
      // The preamble up to the first delimiter.
      while (true) {
        size_t at = buf_.find(delim_, pos_);
        if (at != std::string::npos) {
          pos_ = at + delim_.size();
          break;
        }
        if (buf_.size() - pos_ > delim_.size()) pos_ = buf_.size() - delim_.size();
        if (!Fill()) return Malformed();
      }
      started_ = true;
    }
    // After a delimiter: "--" closes the body, else the rest of the line.
    if (!Need(2)) return Malformed();
    if (buf_.compare(pos_, 2, "--") == 0) {
      done_ = true;
      return false;
    }
    size_t eol;
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > 1024 || !Fill()) return Malformed();
    }
    pos_ = eol + 2;
    // Headers up to an empty line.
    size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_ - 2)) == std::string::npos) {
      if (buf_.size() - pos_ > 16384 || !Fill()) return Malformed();
    }
    std::string_view block(buf_.data() + pos_, end >= pos_ ? end - pos_ : 0);
    pos_ = end + 4;
    while (!block.empty()) {
      size_t e = block.find("\r\n");
      std::string_view line = block.substr(0, e);
      block = e == std::string_view::npos ? std::string_view() : block.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Malformed();
      headers[Lower(Trimmed(line.substr(0, colon)))] = Trimmed(line.substr(colon + 1));
    }
    in_part_ = true;
    return true;
  }
  // The current part's bytes; 0 at its end.
  Result<size_t> Read(char* out, size_t n) {
    if (!in_part_) return 0;
    while (true) {
      size_t at = buf_.find(delim_, pos_);
      size_t avail = at != std::string::npos ? at - pos_
                                              : (buf_.size() - pos_ > delim_.size() ? buf_.size() - pos_ - delim_.size() : 0);
      if (avail > 0) {
        size_t k = std::min(avail, n);
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (at != std::string::npos) {
        pos_ = at + delim_.size();
        in_part_ = false;
        return 0;
      }
      if (!Fill()) {
        in_part_ = false;
        if (fault_ == Fault::kNone) fault_ = Fault::kMalformed;
        return Fail(Code::kInvalid, fault_ == Fault::kRead ? read_error_ : "multipart: unexpected end of body");
      }
    }
  }
  Fault fault() const { return fault_; }

 private:
  bool Malformed() {
    if (fault_ == Fault::kNone) fault_ = Fault::kMalformed;
    return false;
  }
  bool Need(size_t k) {
    while (buf_.size() - pos_ < k)
      if (!Fill()) return false;
    return true;
  }
  bool Fill() {
    if (eof_) return false;
    if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 65536);
    auto n = src_(buf_.data() + old, 65536);
    if (!n) {
      buf_.resize(old);
      fault_ = Fault::kRead;
      read_error_ = n.error().message();
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  ByteSource src_;
  std::string delim_, buf_, read_error_;
  size_t pos_ = 0;
  bool eof_ = false, started_ = false, in_part_ = false, done_ = false;
  Fault fault_ = Fault::kNone;
};

// The gzip-compressed bytes of a source, decompressed (several members in a row too).
class GunzipSource {
 public:
  explicit GunzipSource(ByteSource src) : src_(std::move(src)) {
    zs_ = {};
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~GunzipSource() {
    if (ok_) inflateEnd(&zs_);
  }
  // Whether the source begins with a gzip header (reads its first bytes).
  bool CheckHeader() {
    while (in_.size() < 3) {
      char tmp[3];
      auto n = src_(tmp, 3 - in_.size());
      if (!n || *n == 0) return false;
      in_.append(tmp, *n);
    }
    return ok_ && static_cast<unsigned char>(in_[0]) == 0x1f && static_cast<unsigned char>(in_[1]) == 0x8b &&
           in_[2] == 8;
  }
  Result<size_t> Read(char* out, size_t n) {
    while (true) {
      if (in_pos_ == in_.size() && !src_eof_) {
        in_.resize(65536);
        auto r = src_(in_.data(), in_.size());
        if (!r) return Fail(r.error());
        in_.resize(*r);
        in_pos_ = 0;
        if (*r == 0) src_eof_ = true;
      }
      if (member_done_) {
        if (in_pos_ == in_.size() && src_eof_) return 0;
        if (in_pos_ == in_.size()) continue;
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
      zs_.avail_in = static_cast<uInt>(in_.size() - in_pos_);
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      in_pos_ = in_.size() - zs_.avail_in;
      size_t produced = n - zs_.avail_out;
      if (rc == Z_STREAM_END) member_done_ = true;
      else if (rc == Z_BUF_ERROR && src_eof_ && in_pos_ == in_.size() && produced == 0)
        return Fail(Code::kInvalid, "gzip: unexpected end of data");
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return Fail(Code::kInvalid, std::string("gzip: ") + (zs_.msg ? zs_.msg : "corrupt data"));
      if (produced > 0) return produced;
    }
  }

 private:
  ByteSource src_;
  z_stream zs_;
  bool ok_ = false, src_eof_ = false, member_done_ = false;
  std::string in_;
  size_t in_pos_ = 0;
};

// The bytes of the request body: the spooled file, or the body in memory.
ByteSource BodySource(const Request& req, std::shared_ptr<int> fd_holder) {
  if (req.body_file) {
    int fd = ::open(req.body_file->Path().c_str(), O_RDONLY | O_CLOEXEC);
    *fd_holder = fd;
    return [fd](char* buf, size_t n) -> Result<size_t> {
      if (fd < 0) return Fail(Code::kInternal, "open spooled body");
      ssize_t r = ReadSome(fd, buf, n);
      if (r < 0) return Fail(Code::kInternal, std::strerror(errno));
      return static_cast<size_t>(r);
    };
  }
  auto pos = std::make_shared<size_t>(0);
  const std::string* body = &req.body;
  return [body, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, body->size() - *pos);
    std::memcpy(buf, body->data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace

bool isLocalDatabaseURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  host = httpd::Unescape(host);
  return host.empty() || host == "::1" || host == "127.0.0.1" || host == "localhost";
}

std::pair<std::string, std::string> parseDatabaseURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {std::string(url), ""};
  size_t auth_start = scheme + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {std::string(url), ""};
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {std::string(url), ""};
  std::string password = httpd::Unescape(userinfo.substr(colon + 1));
  std::string out(url.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += authority.substr(at);
  out += url.substr(auth_end);
  return {out, password};
}

const Endpoint ExportsHandler::kExportDatabase = {
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kExports, httpd::Access::kReadsOnly},
.summary = "The whole database as a compressed SQL dump",
    .answers = {{.status = 200, .description = "The dump (gzip, a download).", .schema = R"({"type":"string","contentMediaType":"application/gzip"})",
                 .media_type = "application/gzip"}},
    .errors = {500, 503},
};

void ExportsHandler::ExportDatabase(Request& req, Response& res) {
  const Input in(req, kExportDatabase);
  if (const auth::Claims* c = auth::GetClaims(req.ctx)) {
    Time now = opts_.clock();
    std::lock_guard lock(dbBackupMu);
    auto it = dbBackupLast.find(c->UserID);
    if (it != dbBackupLast.end() && now - it->second < std::chrono::seconds(60)) {
      writeError(res, 429, "database backup can only be requested once per minute");
      return;
    }
    dbBackupLast[c->UserID] = now;
  }
  audit(req, "export", "backup", "", json{{"type", "database"}});
  if (hc_.database_url.empty()) {
    log_.Warn("database export failed: database URL not configured");
    writeError(res, 503, "database URL not configured for backup");
    return;
  }
  std::string program = LookPath(pg_dump_);
  if (program.empty()) {
    log_.Warn("database export failed: pg_dump not found");
    writeError(res, 503, "pg_dump not available on this system");
    return;
  }
  auto [url, password] = parseDatabaseURL(hc_.database_url);
  std::vector<std::string> env;
  if (!password.empty()) env.push_back("PGPASSWORD=" + password);
  std::vector<std::string> argv = {program, "--no-owner", "--no-acl", "--compress=6"};
  // A table another session holds locked fails the dump within the request's lock
  // wait, as any read of the request would, instead of holding it until its deadline.
  if (const store::SessionLimits* l = store::GetSessionLimits(req.ctx); l && l->lock_timeout.count() > 0)
    argv.push_back(fmt::format("--lock-wait-timeout={}", l->lock_timeout.count()));
  argv.push_back(url);
  auto child = std::make_shared<Child>();
  if (auto st = child->Start(argv, env, false, false); !st) {
    writeInternalError(res, st.error(), "database export: start pg_dump");
    return;
  }
  auto stderr_text = std::make_shared<PipeCollector>(req.ctx, child->err, 64 << 10);
  // The dump's first byte comes once pg_dump holds its locks and has read the schema:
  // only then is the status given, so that a dump that cannot start is answered as
  // the failure it is.
  char first = 0;
  ssize_t got = ReadSomeWithin(req.ctx, child->out, &first, 1);
  if (got != 1) {
    const bool out_of_time = got < 0 && errno == ETIMEDOUT;
    const std::string read_error = got < 0 ? std::strerror(errno) : "no output";
    if (out_of_time) child->Kill();
    Status exit = child->Wait();
    const std::string stderr_lines = stderr_text->Join();
    std::string why = !exit ? exit.error().message() : read_error;
    log_.Error("database export: pg_dump produced no output",
               {logging::String("error", why), logging::String("stderr", stderr_lines)});
    // pg_dump bounds its wait for a table's lock by a statement time-out of that LOCK.
    const bool lock_refused = stderr_lines.find("could not obtain lock") != std::string::npos ||
                              (stderr_lines.find("statement timeout") != std::string::npos &&
                               stderr_lines.find("LOCK TABLE") != std::string::npos);
    if (out_of_time || lock_refused) return writeTimedOut(res);
    // A database pg_dump cannot reach is the server's outage, as for any other read.
    if (stderr_lines.find("connection to server") != std::string::npos ||
        stderr_lines.find("could not connect") != std::string::npos)
      return writeError(res, 503, "service unavailable: the database cannot be reached");
    writeError(res, 500, "database export failed: pg_dump produced no output");
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "application/gzip");
  res.headers.Set("Content-Disposition", "attachment; filename=\"lantix-database-" +
                                             exports::LocalStamp(opts_.clock(), "%Y%m%d-%H%M%S") + ".sql.gz\"");
  res.headers.Set("X-Accel-Buffering", "no");
  logging::Logger log = log_;
  res.stream = [child, stderr_text, first, log, ctx = req.ctx](httpd::BodyWriter& w) {
    int64_t sent = 0;
    std::string buf(1, first);
    if (!w.Write(buf)) {
      child->Kill();
      log.Error("database export: stream error");
      return false;
    }
    sent = 1;
    buf.resize(256 << 10);
    while (true) {
      ssize_t r = ReadSomeWithin(ctx, child->out, buf.data(), buf.size());
      if (r == 0) break;
      if (r < 0) {
        child->Kill();
        log.Error("database export: stream error", {logging::String("error", std::strerror(errno))});
        (void)child->Wait();
        return false;
      }
      if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(r)))) {
        child->Kill();
        (void)child->Wait();
        log.Error("database export: stream error");
        return false;
      }
      sent += r;
    }
    Status exit = child->Wait();
    if (!exit) {
      // The client must not keep a cut-off dump for a whole one: the transfer ends
      // without its last chunk.
      log.Error("database export: pg_dump failed",
                {logging::String("error", exit.error().message()), logging::String("stderr", stderr_text->Join())});
      return false;
    }
    log.Info("database export complete", {logging::Int("bytes", sent)});
    return true;
  };
}

const Endpoint ExportsHandler::kImportDatabase = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kImports, httpd::Access::kWrites},
.summary = "Replace the database with an SQL dump of GET /admin/backup/database",
    .description = "A multipart form with the dump in its `file` field; the upload is staged on disk as it arrives. "
                   "A failed import keeps the existing database; after a restore the services are restarted.",
    .body = R"({"type":"object","required":["file"],"properties":{"file":{"type":"string","contentMediaType":"application/gzip"}}})",
    .body_example = R"({"file":"lantix-database.sql.gz"})",
    .body_media_type = "multipart/form-data",
    .answers = {{.status = 200, .description = "Restored.",
                 .schema = httpd::Object(R"("status":{"type":"string"},"message":{"type":"string"})", {"status", "message"})}},
    .errors = {400, 413, 500, 503},
};

void ExportsHandler::ImportDatabase(Request& req, Response& res) {
  const Input args(req, kImportDatabase);
  // The upload's file goes when the answer is decided, not when the request is
  // released.
  struct DropSpool {
    Request& r;
    ~DropSpool() { r.body_file.reset(); }
  } drop_spool{req};
  if (hc_.database_url.empty()) {
    writeError(res, 503, "database URL not configured for restore");
    return;
  }
  std::string program = LookPath(psql_);
  if (program.empty()) {
    writeError(res, 503, "psql not available on this system");
    return;
  }
  args.ExpectBody();
  auto media = ParseMediaType(req.Header("Content-Type"));
  if (!media || media->second["boundary"].empty()) {
    writeError(res, 400, "invalid multipart content-type");
    return;
  }
  if (req.body_too_large) {
    writeError(res, 413, "restore upload exceeds configured size limit");
    return;
  }
  if (!req.body_spool_error.empty()) {
    if (req.body_spool_error.find("No space left") != std::string::npos) {
      log_.Warn("database restore: insufficient staging capacity", {logging::String("error", req.body_spool_error)});
      writeError(res, 507, "insufficient disk space for restore staging and database/WAL headroom");
    } else {
      log_.Error("stage database restore", {logging::String("error", req.body_spool_error)});
      writeError(res, 500, "internal server error");
    }
    return;
  }
  auto fd_holder = std::shared_ptr<int>(new int(-1), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  MultipartReader parts(BodySource(req, fd_holder), media->second["boundary"]);
  std::map<std::string, std::string> headers;
  std::string filename;
  bool found = false;
  while (parts.NextPart(headers)) {
    auto disp = ParseMediaType("x/" + headers["content-disposition"]);
    if (!disp) continue;
    std::string kind = Lower(Trimmed(headers["content-disposition"].substr(0, headers["content-disposition"].find(';'))));
    if (kind == "form-data" && disp->second["name"] == "file") {
      filename = disp->second["filename"];
      found = true;
      break;
    }
  }
  if (!found) {
    if (parts.fault() != MultipartReader::Fault::kNone) writeError(res, 400, "invalid multipart body");
    else writeError(res, 400, "missing 'file' field");
    return;
  }
  if (size_t slash = filename.find_last_of("/\\"); slash != std::string::npos) filename = filename.substr(slash + 1);
  bool gz = filename.ends_with(".sql.gz");
  if (!gz && !filename.ends_with(".sql")) {
    writeError(res, 400, "file must be a .sql or .sql.gz dump (from Export Database)");
    return;
  }
  ByteSource part = [&parts](char* buf, size_t n) { return parts.Read(buf, n); };
  std::unique_ptr<GunzipSource> gunzip;
  ByteSource sql = part;
  if (gz) {
    gunzip = std::make_unique<GunzipSource>(part);
    if (!gunzip->CheckHeader()) {
      writeError(res, 400, "invalid gzip file");
      return;
    }
    sql = [&gunzip](char* buf, size_t n) { return gunzip->Read(buf, n); };
  }
  RestorePolicy policy{
      .max_size = hc_.max_restore_size,
      .stage_dir = hc_.restore_stage_dir,
      .min_free_bytes = hc_.restore_min_free_bytes,
      .min_free_percent = hc_.restore_min_free_percent,
      .disk_space = restoreDiskSpace_,
  };
  auto staged = stageSQLRestoreWithCapacity(sql, policy);
  if (!staged) {
    const RestoreError& e = staged.error();
    switch (e.fault) {
      case RestoreFault::kProhibitedSQL:
        log_.Warn("database restore: rejected dangerous SQL",
                  {logging::String("error", e.message), logging::String("filename", filename)});
        writeError(res, 400, "restore file contains prohibited SQL statements");
        return;
      case RestoreFault::kTooLarge:
        writeError(res, 413, "decompressed restore exceeds configured size limit");
        return;
      case RestoreFault::kInsufficientSpace:
        log_.Warn("database restore: insufficient staging capacity", {logging::String("error", e.message)});
        writeError(res, 507, "insufficient disk space for restore staging and database/WAL headroom");
        return;
      case RestoreFault::kStagingFailed:
        log_.Error("stage database restore", {logging::String("error", e.message)});
        writeError(res, 500, "internal server error");
        return;
      case RestoreFault::kInvalid:
        log_.Warn("database restore: invalid SQL input",
                  {logging::String("error", e.message), logging::String("filename", filename)});
        writeError(res, 400, "invalid restore file");
        return;
    }
  }
  // What is left of the upload is not needed any more.
  gunzip.reset();
  req.body_file.reset();
  if (auto st = checkDatabaseRestoreCapacity(**staged); !st) {
    if (st.error().fault == RestoreFault::kInsufficientSpace) {
      log_.Warn("database restore: insufficient database capacity", {logging::String("error", st.error().message)});
      writeError(res, 507, "insufficient disk space for database restore and WAL headroom");
    } else {
      log_.Error("check database restore capacity", {logging::String("error", st.error().message)});
      writeError(res, 500, "internal server error");
    }
    return;
  }
  auto [url, password] = parseDatabaseURL(hc_.database_url);
  std::vector<std::string> env;
  if (!password.empty()) env.push_back("PGPASSWORD=" + password);
  {
    // The screening cannot see into function bodies, and a superuser's functions can
    // reach the server's files and programs: the restore should connect as the
    // database's owner without superuser rights.
    Child probe;
    if (probe.Start({program, "--no-psqlrc", "-At", "-c", "SELECT rolsuper FROM pg_roles WHERE rolname = current_user",
                     url},
                    env, false, true)) {
      PipeCollector out(req.ctx, probe.out, 4096);
      std::string text = out.Join();
      const bool ran = probe.Wait().has_value();
      if (ran && text.starts_with("t"))
        log_.Warn("database restore: the database role is a superuser; restore as a non-superuser owner role");
      // A database that cannot be reached is not the upload's fault, nor this
      // server's: the caller may try again once it is back.
      if (!ran && probe.exit_code == kPsqlConnectionFailed) {
        log_.Error("database restore: database unreachable", {logging::String("output", text)});
        writeError(res, 503, kRestoreUnreachable);
        return;
      }
    }
  }
  Child psql;
  // "-f -": standard input read as a file, so that psql names the line of a failing
  // statement ("psql:<stdin>:N: ERROR:"), which tells the file's own first statement.
  if (auto st = psql.Start({program, "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "--single-transaction", "-f", "-", url},
                           env, true, true);
      !st) {
    log_.Error("database restore: import failed", {logging::Err(st.error()), logging::String("output", "")});
    writeError(res, 500, "database import failed; the existing database was preserved");
    return;
  }
  PipeCollector output(req.ctx, psql.out, 256 << 10);
  int staged_fd = (*staged)->FD();
  int in = psql.in;
  psql.in = -1;
  RequestThread feeder(req.ctx, [in, staged_fd] {
    // psql may end before it read everything: the write then fails with EPIPE
    // instead of a signal ending the process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = WriteAll(in, kRestorePrologue.data(), kRestorePrologue.size());
    std::vector<char> buf(256 << 10);
    while (ok) {
      ssize_t r = ReadSome(staged_fd, buf.data(), buf.size());
      if (r <= 0) break;
      ok = WriteAll(in, buf.data(), static_cast<size_t>(r));
    }
    if (ok) ok = WriteAll(in, kRestoreEpilogue.data(), kRestoreEpilogue.size());
    ::close(in);
    if (!ok) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  std::atomic<bool> finished{false};
  RequestThread watchdog(req.ctx, [&] {
    // The request's end (client gone, server stopping) ends psql: nothing commits.
    while (!finished) {
      if (req.ctx.Done()) {
        psql.Kill();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::string& text = output.Join();
  Status exit = psql.Wait();
  finished = true;
  watchdog.join();
  feeder.join();
  if (!exit) {
    log_.Error("database restore: import failed",
               {logging::String("error", exit.error().message()), logging::String("output", text)});
    if (psql.exit_code == kPsqlConnectionFailed) {
      writeError(res, 503, kRestoreUnreachable);
      return;
    }
    // The prologue is the input's first line; the file follows it. A refusal of the
    // file's first statement means it is no dump at all, the caller's fault.
    const uint64_t failed = FailedInputLine(text);
    const uint64_t first = (*staged)->FirstStatementLine();
    if (psql.exit_code == kPsqlStatementFailed && failed > 1 && (first == 0 || failed - 1 <= first)) {
      writeError(res, 400, "invalid restore file");
      return;
    }
    writeError(res, 500, "database import failed; the existing database was preserved");
    return;
  }
  log_.Info("database restored from SQL dump", {logging::String("filename", filename)});
  audit(req, "import", "backup", "", json{{"type", "database"}, {"filename", filename}});
  writeJSON(res, 200,
            json{{"status", "ok"},
                 {"message", fmt::format("Database restored from {}. Services should be restarted.", filename)}});
}

}  // namespace lantix::api::handlers
