/*
 * Builds the wrappers that stand around an HTTP handler: a factory returns a function that takes
 * the next handler and gives back one that works before it, after it, or answers in its place.
 * Request and Response travel by reference, so an inner step sees what an outer one changed in the
 * context, address or body, and the outer one reads the final status and headers once next
 * returns. The order of wrapping therefore decides what a step sees. Most wrappers hold only their
 * captured settings; RateLimiter instead shares token buckets between requests under a mutex, and
 * its own thread removes idle ones.
 */
#include "internal/api/httpd/middleware.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include "internal/auth/tokens.h"

namespace lantix::api::httpd {

// The observer runs only after next returns normally. An exception passing through skips it, so
// Recovery has to sit inside this wrapper for a crash to be counted as a 500.
Middleware Metrics(Observer observe) {
  return [observe = std::move(observe)](Handler next) -> Handler {
    return [observe, next = std::move(next)](Request& req, Response& res) {
      auto start = std::chrono::steady_clock::now();
      next(req, res);
      // A run on the header alone that let the body be read is not an answer: the run
      // after the body is counted.
      if (req.precheck.running && !res.Written()) return;
      observe(req.method, req.route_pattern, res.Status(), std::chrono::steady_clock::now() - start);
    };
  };
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      std::string id(req.Header(kRequestIDHeader));
      if (id.empty()) {
        // Eight random bytes become 16 hex digits. If no random bytes can be had, the id stays
        // empty and the request still goes on.
        auto bytes = auth::RandomBytes(8);
        if (bytes) {
          for (uint8_t b : *bytes) id += fmt::format("{:02x}", b);
        }
      }
      req.ctx = Context::WithValue(req.ctx, std::string(kRequestIDKey), id);
      // Set before next, so the header is already in place when an inner step answers early or
      // Recovery rebuilds the response.
      res.headers.Set(std::string(kRequestIDHeader), id);
      next(req, res);
    };
  };
}

Middleware Recovery(logging::Logger log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      // The text is copied out of the exception, because e is gone once its catch block ends.
      std::string what;
      try {
        next(req, res);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      log.Error("handler crashed", {logging::Panic(what), logging::Stack(logging::CurrentStack()),
                                    logging::String("method", req.method), logging::String("path", req.path)});
      // Headers set before the crash, such as the request ID or the CORS ones, still go out with
      // the error, but a cookie from the failed run does not.
      Headers keep;
      for (const auto& l : res.headers.Lines())
        if (!EqualFold(l.name, "Set-Cookie")) keep.Add(l.name, l.value);
      res.headers = keep;
      JSONError(res, 500, "internal server error");
    };
  };
}

namespace {

// "gzip" or "deflate" as Accept-Encoding allows (q=0 refuses), gzip first.
std::string ChooseEncoding(std::string_view accept) {
  bool gzip = false, deflate = false;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // The last item leaves an empty view, which ends the loop.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string params(item.substr(semi + 1));
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      // Spaces are gone by now, so "q = 0" counts as a refusal too. Other weights are not
      // compared: "gzip;q=0.1, deflate;q=0.9" still gives gzip, while "deflate, gzip;q=0" gives
      // deflate.
      refused = params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000";
    }
    if (refused) continue;
    if (EqualFold(name, "gzip") || name == "*") gzip = true;
    if (EqualFold(name, "deflate")) deflate = true;
  }
  return gzip ? "gzip" : deflate ? "deflate" : "";
}

bool Compressible(std::string_view content_type) {
  // Parameters are cut off first, so "application/json; charset=utf-8" matches as
  // "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return EqualFold(t, "application/json") || EqualFold(t, "text/plain");
}

bool Deflate(std::string_view in, bool gzip, std::string* out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the
  // zlib wrapper, which is what HTTP calls deflate.
  if (deflateInit2(&zs, 5, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take the
  // whole input. Any result but Z_STREAM_END is reported as failure.
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

// An empty result means failure: even empty input gives a gzip header and trailer.
std::string Gzip(std::string_view in) {
  std::string out;
  return Deflate(in, true, &out) ? out : std::string();
}

bool AcceptsGzip(std::string_view accept_encoding) { return ChooseEncoding(accept_encoding) == "gzip"; }

Middleware Compress() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      // Compression needs the finished body and its Content-Type, so all the work comes after
      // next.
      next(req, res);
      std::string enc = ChooseEncoding(req.Header("Accept-Encoding"));
      // A body that already carries a Content-Encoding is left alone, or it would be encoded twice
      // under one label.
      if (enc.empty() || res.body.empty() || res.headers.Has("Content-Encoding")) return;
      if (!Compressible(res.headers.Get("Content-Type"))) return;
      std::string out;
      // Deflate writes to a separate string, so on failure the plain body goes out untouched.
      if (!Deflate(res.body, enc == "gzip", &out)) return;
      res.body = std::move(out);
      res.headers.Set("Content-Encoding", enc);
      // Add rather than Set, to keep a Vary line that CORS may have put there.
      res.headers.Add("Vary", "Accept-Encoding");
    };
  };
}

Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      // These go in before next, so a handler can still replace one for its own answer. The policy
      // for JSON has to wait until next has chosen the Content-Type.
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.headers.Set("X-Frame-Options", "DENY");
      res.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      res.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      next(req, res);
      // A JSON answer is data, never a document: a browser that opens one runs and loads
      // nothing from it.
      if (IsJSONMediaType(res.headers.Get("Content-Type")) && !res.headers.Has("Content-Security-Policy"))
        res.headers.Set("Content-Security-Policy", "default-src 'none'");
    };
  };
}

Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Handler next) -> Handler {
    return [origins, next = std::move(next)](Request& req, Response& res) {
      // Sent for unlisted origins as well, so that a cache does not serve one origin's answer to
      // another.
      res.headers.Add("Vary", "Origin");
      std::string_view origin = req.Header("Origin");
      if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end()) {
        // The origin is echoed because browsers do not accept "*" together with credentials. The
        // match above is on the exact text, scheme and port included.
        res.headers.Set("Access-Control-Allow-Origin", std::string(origin));
        res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-API-Key, If-None-Match");
        res.headers.Set("Access-Control-Expose-Headers", "ETag");
        res.headers.Set("Access-Control-Allow-Credentials", "true");
        res.headers.Set("Access-Control-Max-Age", "3600");
      }
      // Every OPTIONS request ends here, whatever its origin; an unlisted one gets the 204 without
      // the allow headers. Inner handlers never see this method.
      if (req.method == "OPTIONS") {
        res.status = 204;
        res.body.clear();
        return;
      }
      next(req, res);
    };
  };
}

namespace {

// A bare IPv4 or IPv6 address (no port, no zone), IPv4-mapped IPv6 read as IPv4.
bool ParseAddress(std::string_view text, bool* v6, std::array<uint8_t, 16>* bytes) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  bytes->fill(0);
  if (inet_pton(AF_INET, s.c_str(), bytes->data()) == 1) {
    *v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes->data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes->data(), kMapped, 12) == 0) {
      std::memmove(bytes->data(), bytes->data() + 12, 4);
      std::memset(bytes->data() + 4, 0, 12);
      *v6 = false;
    } else {
      *v6 = true;
    }
    return true;
  }
  return false;
}

bool PrefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  // Also keeps the index in range: with prefix 128, full is 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

// One bad entry fails the whole list; no partial set is returned.
Result<AddressSet> AddressSet::Parse(const std::vector<std::string>& texts) {
  AddressSet set;
  for (const auto& t : texts) {
    std::string_view s = t;
    size_t slash = s.find('/');
    Range r{};
    if (!ParseAddress(s.substr(0, slash), &r.v6, &r.bytes))
      return Fail(Code::kInvalid, fmt::format("invalid trusted proxy \"{}\": not an address or range", t));
    int max = r.v6 ? 128 : 32;
    r.prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view p = s.substr(slash + 1);
      int value = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
      // The end check refuses trailing text such as "24x", which from_chars alone would read as
      // 24.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 || value > max)
        return Fail(Code::kInvalid, fmt::format("invalid trusted proxy \"{}\": bad prefix length", t));
      r.prefix = value;
    }
    set.ranges_.push_back(r);
  }
  return set;
}

bool AddressSet::Contains(std::string_view ip) const {
  bool v6;
  std::array<uint8_t, 16> bytes;
  if (!ParseAddress(ip, &v6, &bytes)) return false;
  for (const auto& r : ranges_)
    if (r.v6 == v6 && PrefixEqual(r.bytes, bytes, r.prefix)) return true;
  return false;
}

void ApplyRealIP(const AddressSet& trusted, Request& req) {
  std::string_view real = req.Header("X-Real-IP");
  // The header counts only when the peer itself is in the trusted set; otherwise a client could
  // pick its own address.
  if (real.empty() || !trusted.Contains(req.ClientIP())) return;
  bool v6;
  std::array<uint8_t, 16> bytes;
  if (ParseAddress(real, &v6, &bytes)) req.remote_addr = std::string(real);
}

Middleware XRealIP(AddressSet trusted) {
  return [trusted = std::move(trusted)](Handler next) -> Handler {
    return [trusted, next = std::move(next)](Request& req, Response& res) {
      ApplyRealIP(trusted, req);
      next(req, res);
    };
  };
}

Middleware BodyLimit(int64_t limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](Request& req, Response& res) {
      // A limit of zero or less turns the check off, and a body of exactly the limit passes. No
      // answer is written here: the body is dropped and the flag is left for a later step to act
      // on.
      if (limit > 0 && static_cast<int64_t>(req.body.size()) > limit) {
        req.body.clear();
        req.body_too_large = true;
      }
      next(req, res);
    };
  };
}

RateLimiter::RateLimiter(double rate_per_second, int burst, Clock clock)
    : rate_(rate_per_second), burst_(burst), clock_(std::move(clock)) {
  // The thread captures this, so the limiter must stay at one address while it lives.
  cleaner_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv and the predicate stays false, so the wait ends after three minutes or
    // on a stop request. Both return false, hence the separate stop check before Sweep.
    while (!cv.wait_for(lock, st, std::chrono::minutes(3), [] { return false; })) {
      if (st.stop_requested()) return;
      Sweep();
    }
  });
}

// Destroying the jthread requests a stop and joins; the token wakes the wait, so this does not sit
// out the three minutes.
RateLimiter::~RateLimiter() = default;

bool RateLimiter::Allow(const std::string& key) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  // A new key starts with a full bucket and skips the refill below.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now, now});
  Bucket& b = it->second;
  b.last_seen = now;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.last_refill).count();
    // With rate 2 and burst 5, an empty bucket holds 3 tokens after 1.5 seconds and never more
    // than 5. The elapsed time can be negative, as now is read before the lock and another thread
    // may have stored a later time.
    if (elapsed > 0) b.tokens = std::min<double>(burst_, b.tokens + elapsed * rate_);
    b.last_refill = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void RateLimiter::Refund(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  // A bucket swept in the meantime needs no refund, since the key would start full again.
  if (it != buckets_.end()) it->second.tokens = std::min<double>(burst_, it->second.tokens + 1.0);
}

void RateLimiter::Sweep() {
  auto now = clock_();
  std::lock_guard lock(mu_);
  // Refused calls also renew last_seen, so a key that keeps trying is not dropped. A dropped key
  // returns with a full bucket.
  std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last_seen > std::chrono::minutes(5); });
}

size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// The decision is stored on the request under this limiter, so a second pass of the same request
// gets the first answer and costs no further token. Different limiters still charge separately.
bool RateLimiter::Take(Request& req) {
  for (const auto& [who, allowed] : req.limited)
    if (who == this) return allowed;
  bool allowed = Allow(req.ClientIP());
  req.limited.emplace_back(this, allowed);
  return allowed;
}

Middleware RateLimiter::Handler(ErrorWriter refuse) {
  // The handlers keep a bare pointer to the limiter, which must outlive them.
  return [this, refuse](httpd::Handler next) -> httpd::Handler {
    return [this, refuse, next = std::move(next)](Request& req, Response& res) {
      if (!Take(req)) {
        res.headers.Set("Retry-After", "60");
        refuse(res, 429, "too many requests, please try again later");
        return;
      }
      next(req, res);
    };
  };
}

Middleware RateLimiter::AttemptsHandler() {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](Request& req, Response& res) {
      // Taken before next, which may change the request, so that the refund goes to the bucket
      // that was charged.
      const std::string key = req.ClientIP();
      if (!Take(req)) {
        res.headers.Set("Retry-After", "60");
        JSONError(res, 429, "too many requests, please try again later");
        return;
      }
      next(req, res);
      switch (res.Status()) {
        // These statuses refuse the form of the request, so it does not count as an attempt. Other
        // results, 401 and success included, keep the token spent.
        case 400: case 405: case 413: case 415: case 422: Refund(key); break;
        default: break;
      }
    };
  };
}

Middleware ValidatePathUUIDs() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      for (const auto& [name, value] : req.params) {
        // The match is case-sensitive: "id" and "userID" are checked, "userId" is not. The
        // parameters must be filled in before this runs.
        bool checked = name == "id" || (name.size() >= 2 && name.ends_with("ID"));
        if (checked && !IsUUID(value)) {
          JSONError(res, 400, "invalid " + name + ": must be a valid UUID");
          return;
        }
      }
      next(req, res);
    };
  };
}

Middleware RequestLogger(logging::Logger log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, Response& res) {
      // Requests with these methods pass through without a log line, even when they fail.
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
        next(req, res);
        return;
      }
      auto start = std::chrono::steady_clock::now();
      next(req, res);
      if (req.precheck.running && !res.Written()) return;
      std::vector<logging::Field> fields;
      // Read after next, so claims that an inner step put into the request context are found;
      // without them the line has no user or role.
      if (const auth::Claims* c = auth::GetClaims(req.ctx)) {
        fields.push_back(logging::String("user", c->Username));
        fields.push_back(logging::String("role", c->Role));
      }
      fields.push_back(logging::String("method", req.method));
      fields.push_back(logging::String("path", req.path));
      fields.push_back(logging::Int("status", res.Status()));
      fields.push_back(logging::Duration("duration", std::chrono::steady_clock::now() - start));
      log.Log(res.Status() >= 400 ? logging::Level::kWarn : logging::Level::kInfo, "request", fields);
    };
  };
}

}  // namespace lantix::api::httpd
