// The API's own view of one HTTP exchange, independent of the listener: a request
// with its path parameters and context, a response built in memory, and handlers and
// middleware as plain functions. Handlers never see the I/O library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::api::httpd {

// Header lines in order; names compare without regard to case.
class Headers {
 public:
  struct Line {
    std::string name, value;
  };
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every line of `name` with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

bool EqualFold(std::string_view a, std::string_view b);
// application/json or any application/<subtype>+json, parameters and case aside.
bool IsJSONMediaType(std::string_view content_type);
// Percent-decoding; `plus_is_space` for query values. Malformed escapes stay as written.
std::string Unescape(std::string_view s, bool plus_is_space = false);

// A request body the listener wrote to a file as it arrived, for the routes whose
// uploads are too large to hold in memory. The file goes when its last holder does.
class SpooledBody {
 public:
  SpooledBody(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

 private:
  std::string path_;
  int64_t size_;
};

struct Endpoint;  // endpoint.h

struct Request {
  std::string method;    // "GET", ...
  std::string target;    // as received
  std::string raw_path;  // the escaped path
  std::string path;      // the decoded path
  std::string query;     // after "?", escaped
  Headers headers;
  std::string body;
  bool body_too_large = false;  // the body passed a limit and was not kept
  // A spooled body (Admission::spool_dir): `body` stays empty. When the file could not
  // be made or written, `body_spool_error` says why and nothing was kept.
  std::shared_ptr<SpooledBody> body_file;
  std::string body_spool_error;
  std::string remote_addr;      // "ip:port", or a bare address after a proxy rewrite
  Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, decoded
  std::string route_pattern;                                // the matched pattern, "" when none
  // The declaration (endpoint.h) of the endpoint the route table bound this request
  // to, when it has one: a handler reading through another declaration is a mistake.
  const Endpoint* endpoint = nullptr;
  // The rate limiters that have already judged this request (before its body was
  // read), with their verdicts: a limiter charges a request once.
  std::vector<std::pair<const void*, bool>> limited;
  // The chain run on the header alone, before the body is read (Admission::precheck):
  // `running` while it runs, `passed` once it reached the point where the body is
  // needed, so that the run after the body repeats no credential lookup.
  // `short_lock`: the check runs while others wait for its workers, so its store
  // lookups wait on a lock only briefly.
  struct {
    bool running = false;
    bool passed = false;
    bool short_lock = false;
  } precheck;
  // Who the request counts as once its credential has been checked (the account):
  // empty while the listener's first guess (Admission::caller) stands.
  std::string caller;
  // The JSON body as the screen parsed it while holding its arrays to their bounds
  // (json_body.h), taken by the first ReadJSONBody so that a body is parsed once.
  mutable std::shared_ptr<nlohmann::ordered_json> parsed_body;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The value of the first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The body, or an error once a body limit refused it.
  Result<std::string_view> ReadBody() const;
  // The host part of `remote_addr`, or all of it when it has no port.
  std::string ClientIP() const;

 private:
  // Path and query parameters are read only through the endpoint's declaration
  // (Input), so that what a handler reads is what the API description says.
  friend class Input;
  // A path parameter; "" when the route has no such parameter.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
};

class Input;  // endpoint.h

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

inline constexpr int64_t kDefaultBodyLimit = 20LL << 20;  // 20 MiB

struct Response;

// What a request holds a worker for, which decides the workers it runs on and how
// many of them its kind may hold at once (ServerOptions).
enum class WorkKind {
  kStore,   // an ordinary request: waits on the store at most for a page
  kLane,    // sign-in, refresh, logout, single sign-on: workers of their own
  kOpen,    // health, version, the API document: answered from memory, on a line and
            // workers of their own beside the lane's, so that a flood of them never
            // stands in front of a sign-in
  kStream,  // an answer written as it is made: the worker stays until the last byte
  kHeavy,   // work that grows with a whole network: also within the shared memory budget
};

// What the listener needs to know of a request once its header is read, before it
// reads any of the body: the most it may read, or that the answer needs no body at
// all (a refusal already decided, or a path no route serves). A body over the limit
// is not read: the request goes on marked too large, and the connection ends after
// the answer, as it does when a body is left unread.
struct Admission {
  int64_t body_limit = kDefaultBodyLimit;  // 0 or less: no limit
  bool read_body = true;
  // Not empty: the body is written, as it arrives, to a new file in this directory
  // (made with mode 0700 when missing) instead of memory; the limit still holds as
  // the bytes pass, and a body refused there leaves no file behind.
  std::string spool_dir{};
  WorkKind kind = WorkKind::kStore;
  // The route's statements only read, whatever its method: it is not held to the share
  // of the workers that writes may take while they wait on a lock.
  bool reads_only = false;
  // How long the request may take once it has been read: its context ends then, and
  // the store's statements with it. 0: only the response's write limit bounds it.
  std::chrono::milliseconds deadline{0};
  // Set: run on a worker (it may block) with the header only, before any of the body
  // is read or spooled. Leaving the response unwritten lets the reading go on; a
  // written response is the answer, and the body stays unread.
  std::function<void(Request&, Response&)> precheck{};
  // Who the request counts as in its kind's line (the credential it carries, or its
  // client's network): each caller holds at most its part of the kind's workers.
  // Empty: bound by the kind's share alone.
  std::string caller{};
  // Set: called on the worker as the request starts, when it is to wait on a lock
  // only briefly (others wait in its line, or its kind's part of long lock waits is
  // held); it shortens the lock wait the request's context carries.
  std::function<void(Request&)> shorten_lock_wait{};
};
// Called on an I/O thread with the request's header only (no body, no path
// parameters): it must not block.
using Admit = std::function<Admission(Request&)>;

// The connection of a request that a handler takes over (a websocket upgrade); its
// layout is private to the listener and the websocket code (upgrade.h).
struct UpgradeConn;
using UpgradeFunc = std::function<void(std::shared_ptr<UpgradeConn>)>;

// Where a streamed answer writes its body. Write blocks until the bytes are handed to
// the connection and is false once the client is gone or the write timed out.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Write(std::string_view data) = 0;
};
// Writes a streamed body; true when it is whole. False ends the transfer as
// incomplete: the connection closes without the body's end (no last chunk), so the
// client cannot take a cut-off body for a whole one.
using BodyStreamer = std::function<bool(BodyWriter&)>;

struct Response {
  int status = 0;  // 0 until written: 200
  Headers headers;
  std::string body;
  // Set (with `body` empty) to send a body made once and shared by every request that
  // asks it (the API document): the listener writes it without a copy, and it counts
  // in no connection's unsent bytes.
  std::shared_ptr<const std::string> shared_body;
  // Set (with `body` empty) to send the body as it is made: the listener sends the
  // status and headers (chunked, no length), then calls this on the worker that ran
  // the handler, after the whole middleware chain has returned.
  BodyStreamer stream;
  // Set (with nothing written) to take the connection over: the listener hands it,
  // with the request it still holds, to this function on an I/O thread and forgets it.
  UpgradeFunc upgrade;

  bool Written() const { return status != 0; }
  int Status() const { return status == 0 ? 200 : status; }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The declaration a handler is bound with: never absent, so that every served route
// says what it reads, answers and may hold.
class Declared {
 public:
  constexpr Declared(const Endpoint* endpoint) : endpoint_(endpoint) {}  // NOLINT: implicit by design
  Declared(std::nullptr_t) = delete;
  constexpr const Endpoint* get() const { return endpoint_; }

 private:
  const Endpoint* endpoint_;
};

// A handler with the declaration of what it reads, answers and may hold.
struct Bound {
  Handler handler;
  Declared declared;
  const Endpoint* endpoint() const { return declared.get(); }
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// Endpoint name to handler: what a feature offers to the route table. An endpoint is
// bound once: `b[name] = h` on a name already bound keeps the first handler and
// records the name, so that the server refuses to start rather than serve whichever
// feature happened to bind last.
class Bindings {
 public:
  using Map = std::unordered_map<std::string, Bound>;
  using const_iterator = Map::const_iterator;

  class Slot {
   public:
    Slot& operator=(Bound b) {
      auto [it, inserted] = owner_.map_.try_emplace(name_, std::move(b));
      if (!inserted) owner_.duplicates_.push_back(name_);
      return *this;
    }

   private:
    friend class Bindings;
    Slot(Bindings& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Bindings& owner_;
    std::string name_;
  };

  Slot operator[](std::string name) { return Slot(*this, std::move(name)); }
  const_iterator find(const std::string& name) const { return map_.find(name); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool contains(const std::string& name) const { return map_.contains(name); }
  // The names bound more than once, in the order of their second binding.
  const std::vector<std::string>& Duplicates() const { return duplicates_; }

  // The document's component schemas by name, which the screen of each endpoint bound
  // here reads the "$ref"s of its body's declaration from; set before anything is bound
  // (none: a "$ref" is taken as an open record).
  void SetComponents(std::shared_ptr<const nlohmann::ordered_json> schemas) { components_ = std::move(schemas); }
  const nlohmann::ordered_json* Components() const { return components_.get(); }

 private:
  Map map_;
  std::vector<std::string> duplicates_;
  std::shared_ptr<const nlohmann::ordered_json> components_;
};

// Wraps `h` in `mws`, the first outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

struct Cookie {
  std::string name, value, path;
  int64_t max_age = 0;  // seconds; 0 writes Max-Age=0
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Strict";
};
std::string FormatSetCookie(const Cookie& c);

// The JSON object {"error":{"code":...,"message":...}} with a newline; the code
// follows the status.
void JSONError(Response& res, int status, std::string_view message);
std::string_view ErrorCodeForStatus(int status);
// The error a SCIM client reads (RFC 7644, section 3.12), as application/scim+json:
// {"detail":...,"schemas":[the error URN],"status":"<status>"}.
void SCIMError(Response& res, int status, std::string_view message);
// The writers above, for middleware that answers in either form.
using ErrorWriter = void (*)(Response& res, int status, std::string_view message);

}  // namespace lantix::api::httpd
