#include "internal/bus/nats/nats.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/logging/logging.h"

namespace lantix::bus::nats {
namespace {

constexpr std::string_view kPanicMessage = "NATS handler panicked — recovered";
constexpr auto kCompletionWait = std::chrono::seconds(10);

// The transport's lines through a project logger, so that they take the form
// (JSON or text) and the rate limits of every other line of the process.
LogFunc ThroughLogger(logging::Logger log) {
  return [log = std::move(log)](LogLevel level, std::string_view message, const LogFields& fields) {
    std::vector<logging::Field> out;
    out.reserve(fields.size());
    for (const auto& [k, v] : fields) out.push_back(logging::String(k, v));
    logging::Level l = logging::Level::kInfo;
    switch (level) {
      case LogLevel::kDebug: l = logging::Level::kDebug; break;
      case LogLevel::kInfo: l = logging::Level::kInfo; break;
      case LogLevel::kWarn: l = logging::Level::kWarn; break;
      case LogLevel::kError: l = logging::Level::kError; break;
    }
    // A hook that republishes lines on the bus must not be fed from the bus's own threads.
    logging::SuppressHooks quiet;
    log.Log(l, message, out);
  };
}

// Removes every occurrence of each secret from `text`.
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

// The user-information parts ("user:password" or a token) of every server of a
// comma-separated URL list.
std::vector<std::string> URLSecrets(std::string_view url) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= url.size()) {
    size_t comma = url.find(',', start);
    std::string_view one = url.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t scheme = one.find("://");
    size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = one.rfind('@');
    if (at != std::string_view::npos && at >= host_start) {
      std::string_view info = one.substr(host_start, at - host_start);
      out.emplace_back(info);
      size_t colon = info.find(':');
      if (colon != std::string_view::npos) out.emplace_back(info.substr(colon + 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Longest first, so that a password inside "user:password" is not replaced
  // before the whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

Code CodeOf(natsStatus s) {
  switch (s) {
    case NATS_INVALID_ARG:
    case NATS_INVALID_SUBJECT:
    case NATS_MAX_PAYLOAD:
    case NATS_ADDRESS_MISSING:
      return Code::kInvalid;
    case NATS_NOT_PERMITTED:
      return Code::kPermissionDenied;
    case NATS_CONNECTION_AUTH_FAILED:
      return Code::kUnauthenticated;
    case NATS_TIMEOUT:
      return Code::kDeadlineExceeded;
    case NATS_NO_MEMORY:
    case NATS_ILLEGAL_STATE:
    case NATS_SYS_ERROR:
      return Code::kInternal;
    default:
      return Code::kUnavailable;
  }
}

// A subject that is safe to put on the protocol line: not empty, no empty token,
// no white space or control character. Wildcards are allowed only as whole tokens,
// ">" only last, and only when subscribing.
std::string_view SubjectProblem(std::string_view subject, bool wildcards) {
  if (subject.empty()) return "empty subject";
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    bool last = dot == std::string_view::npos;
    std::string_view token = subject.substr(start, last ? std::string_view::npos : dot - start);
    if (token.empty()) return "empty token";
    for (unsigned char c : token) {
      if (c <= 0x20 || c == 0x7f) return "white space or control character";
      if ((c == '*' || c == '>') && token.size() > 1) return "wildcard inside a token";
    }
    if (token == "*" || token == ">") {
      if (!wildcards) return "wildcard in a published subject";
      if (token == ">" && !last) return "\">\" not last";
    }
    if (last) return {};
    start = dot + 1;
  }
}

// State the connection's callbacks reach. It is created before the connection and
// released by the closed callback, the last one libnats makes, so a callback never
// sees freed memory even if Close gives up waiting.
struct Shared {
  LogFunc log;
  std::vector<std::string> secrets;

  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> publish_errors{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped_ended{0};  // drops of subscriptions already ended
  std::atomic<uint64_t> handler_panics{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<bool> closing{false};  // Close has begun: a disconnection is expected

  std::mutex closed_mu;
  std::condition_variable closed_cv;
  bool closed = false;

  void Log(LogLevel level, std::string_view message, LogFields fields = {}) const {
    for (auto& f : fields) f.second = Scrub(std::move(f.second), secrets);
    try {
      if (log) log(level, message, fields);
    } catch (...) {
      // A failing log sink must not take a client thread down.
    }
  }
};

// The client's text for `s`, with the detail of the thread's last error when it
// belongs to the same failure and says more.
std::string StatusText(natsStatus s, const Shared* shared) {
  std::string text = natsStatus_GetText(s);
  natsStatus last_status = NATS_OK;
  const char* last = nats_GetLastError(&last_status);
  if (last != nullptr && last_status == s) {
    std::string_view detail(last);
    // The client prefixes its detail with "(file.c:line): ".
    if (!detail.empty() && detail.front() == '(') {
      size_t end = detail.find("): ");
      if (end != std::string_view::npos) detail.remove_prefix(end + 3);
    }
    if (!detail.empty() && detail != text) text += fmt::format(" ({})", detail);
  }
  return shared ? Scrub(std::move(text), shared->secrets) : text;
}

struct SubState;
thread_local const SubState* tls_delivering = nullptr;

struct SubState {
  std::shared_ptr<Shared> shared;
  std::string subject;
  Handler handler;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::condition_variable cv;
  natsSubscription* sub = nullptr;  // owned; null once ended
  bool completed = false;           // the delivery thread has let go
  std::shared_ptr<SubState> self;   // keeps this alive until completion

  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* st = static_cast<SubState*>(closure);
    if (!st->stopped.load(std::memory_order_acquire)) {
      std::string subject = natsMsg_GetSubject(msg);
      std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      tls_delivering = st;
      st->shared->delivered.fetch_add(1, std::memory_order_relaxed);
      try {
        st->handler(subject, data);
      } catch (const std::exception& e) {
        st->Recovered(subject, e.what());
      } catch (...) {
        st->Recovered(subject, "unknown exception");
      }
      tls_delivering = nullptr;
    }
    natsMsg_Destroy(msg);
  }

  static void OnComplete(void* closure) {
    auto* st = static_cast<SubState*>(closure);
    std::shared_ptr<SubState> keep;
    {
      std::lock_guard lock(st->mu);
      st->completed = true;
      keep = std::move(st->self);
    }
    st->cv.notify_all();
  }

  void Recovered(const std::string& msg_subject, std::string what) {
    shared->handler_panics.fetch_add(1, std::memory_order_relaxed);
    shared->Log(LogLevel::kError, kPanicMessage,
                {{"panic", std::move(what)}, {"subscription", subject}, {"subject", msg_subject}});
  }

  // Takes the client subscription out of this state, counting its drops; null when
  // it already ended.
  natsSubscription* Take() {
    std::lock_guard lock(mu);
    natsSubscription* s = std::exchange(sub, nullptr);
    if (s != nullptr) {
      int64_t dropped = 0;
      if (natsSubscription_GetDropped(s, &dropped) == NATS_OK && dropped > 0) {
        shared->dropped_ended.fetch_add(static_cast<uint64_t>(dropped), std::memory_order_relaxed);
      }
    }
    return s;
  }

  // Waits until the delivery thread has returned from its last handler call, unless
  // that thread is the caller.
  void WaitCompleted() {
    if (tls_delivering == this) return;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCompletionWait, [&] { return completed; })) {
      shared->Log(LogLevel::kWarn, "NATS subscription did not finish its delivery in time",
                  {{"subscription", subject}});
    }
  }

  uint64_t Dropped() {
    std::lock_guard lock(mu);
    int64_t dropped = 0;
    if (sub != nullptr && natsSubscription_GetDropped(sub, &dropped) == NATS_OK && dropped > 0) {
      return static_cast<uint64_t>(dropped);
    }
    return 0;
  }
};

// Registry of live subscriptions, shared by the bus and the handles so that a
// handle may outlive the bus.
struct Registry {
  std::mutex mu;
  std::unordered_map<const SubState*, std::shared_ptr<SubState>> subs;

  void Add(std::shared_ptr<SubState> st) {
    std::lock_guard lock(mu);
    subs.emplace(st.get(), std::move(st));
  }
  void Remove(const SubState* st) {
    std::lock_guard lock(mu);
    subs.erase(st);
  }
  std::vector<std::shared_ptr<SubState>> All() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SubState>> out;
    out.reserve(subs.size());
    for (auto& [_, st] : subs) out.push_back(st);
    return out;
  }
};

// Ends one subscription: stops its handler, tells the server, waits for the
// delivery thread and frees the client object.
Status EndSubscription(const std::shared_ptr<SubState>& st, bool unsubscribe) {
  st->stopped.store(true, std::memory_order_release);
  natsSubscription* s = st->Take();
  if (s == nullptr) return Ok();
  Status result = Ok();
  if (unsubscribe) {
    natsStatus rc = natsSubscription_Unsubscribe(s);
    // A subscription whose connection has closed has ended already.
    if (rc != NATS_OK && rc != NATS_CONNECTION_CLOSED && rc != NATS_INVALID_SUBSCRIPTION) {
      result = Fail(CodeOf(rc), fmt::format("unsubscribe from {}: {}", st->subject, StatusText(rc, st->shared.get())));
    }
  }
  st->WaitCompleted();
  natsSubscription_Destroy(s);
  return result;
}

class NatsSubscription final : public Subscription {
 public:
  NatsSubscription(std::shared_ptr<SubState> st, std::shared_ptr<Registry> registry)
      : st_(std::move(st)), registry_(std::move(registry)) {}

  Status Unsubscribe() override {
    Status s = EndSubscription(st_, /*unsubscribe=*/true);
    registry_->Remove(st_.get());
    return s;
  }

 private:
  std::shared_ptr<SubState> st_;
  std::shared_ptr<Registry> registry_;
};

void OnDisconnected(natsConnection*, void* closure) {
  auto* shared = static_cast<std::shared_ptr<Shared>*>(closure)->get();
  if (shared->closing.load()) return;
  shared->Log(LogLevel::kWarn, "NATS disconnected, reconnecting");
}

void OnConnected(natsConnection*, void* closure) {
  auto* shared = static_cast<std::shared_ptr<Shared>*>(closure)->get();
  shared->Log(LogLevel::kInfo, "NATS connected");
}

void OnReconnected(natsConnection*, void* closure) {
  auto* shared = static_cast<std::shared_ptr<Shared>*>(closure)->get();
  shared->reconnects.fetch_add(1, std::memory_order_relaxed);
  shared->Log(LogLevel::kInfo, "NATS reconnected");
}

void OnClosed(natsConnection*, void* closure) {
  auto* holder = static_cast<std::shared_ptr<Shared>*>(closure);
  std::shared_ptr<Shared> shared = std::move(*holder);
  delete holder;
  {
    std::lock_guard lock(shared->closed_mu);
    shared->closed = true;
  }
  shared->closed_cv.notify_all();
}

void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  auto* shared = static_cast<std::shared_ptr<Shared>*>(closure)->get();
  if (err == NATS_SLOW_CONSUMER) {
    std::string subject = sub != nullptr ? natsSubscription_GetSubject(sub) : "";
    shared->Log(LogLevel::kWarn, "NATS slow consumer, messages dropped", {{"subject", subject}});
    return;
  }
  shared->Log(LogLevel::kError, "NATS asynchronous error", {{"error", StatusText(err, shared)}});
}

class NatsBus final : public MessageBus {
 public:
  NatsBus(natsConnection* conn, std::shared_ptr<Shared> shared, Options options)
      : conn_(conn), shared_(std::move(shared)), options_(std::move(options)),
        registry_(std::make_shared<Registry>()) {}

  ~NatsBus() override { Close(); }

  Status Publish(std::string_view subject, std::string_view data) override {
    std::string_view problem = SubjectProblem(subject, /*wildcards=*/false);
    if (!problem.empty()) {
      shared_->publish_errors.fetch_add(1, std::memory_order_relaxed);
      return Fail(Code::kInvalid, fmt::format("invalid subject \"{}\": {}", subject, problem));
    }
    std::string subj(subject);
    std::shared_lock lock(conn_mu_);
    if (conn_ == nullptr) {
      shared_->publish_errors.fetch_add(1, std::memory_order_relaxed);
      return Fail(Code::kUnavailable, "nats: connection closed");
    }
    natsStatus rc = natsConnection_Publish(conn_, subj.c_str(), data.data(), static_cast<int>(data.size()));
    if (rc != NATS_OK) {
      shared_->publish_errors.fetch_add(1, std::memory_order_relaxed);
      return Fail(CodeOf(rc), "nats: " + StatusText(rc, shared_.get()));
    }
    shared_->published.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }

  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler) override {
    std::string subj(subject);
    std::string_view problem = SubjectProblem(subject, /*wildcards=*/true);
    if (!problem.empty()) {
      return Fail(Code::kInvalid, fmt::format("subscribe to {}: invalid subject: {}", subj, problem));
    }
    if (!handler) return Fail(Code::kInvalid, fmt::format("subscribe to {}: no handler", subj));

    auto st = std::make_shared<SubState>();
    st->shared = shared_;
    st->subject = subj;
    st->handler = std::move(handler);

    // Held across the whole subscription so that Close sees every subscription
    // that was made before it.
    std::lock_guard state_lock(state_mu_);
    std::shared_lock lock(conn_mu_);
    if (closing_ || conn_ == nullptr) {
      return Fail(Code::kUnavailable, fmt::format("subscribe to {}: nats: connection closed", subj));
    }
    natsSubscription* sub = nullptr;
    natsStatus rc = natsConnection_Subscribe(&sub, conn_, subj.c_str(), &SubState::OnMessage, st.get());
    if (rc != NATS_OK) {
      return Fail(CodeOf(rc), fmt::format("subscribe to {}: {}", subj, StatusText(rc, shared_.get())));
    }
    natsSubscription_SetPendingLimits(sub, options_.pending_messages_limit, options_.pending_bytes_limit);
    {
      std::lock_guard sub_lock(st->mu);
      st->sub = sub;
      st->self = st;
    }
    if (natsSubscription_SetOnCompleteCB(sub, &SubState::OnComplete, st.get()) != NATS_OK) {
      // Already closed under us: nothing more will be delivered.
      std::lock_guard sub_lock(st->mu);
      st->completed = true;
      st->self.reset();
    }
    // Make the interest known to the server before returning, so that a message
    // published after Subscribe returns is not missed. When the server is away the
    // subscription is sent again on reconnection.
    if (natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(conn_, 2000);
    registry_->Add(st);
    return std::make_unique<NatsSubscription>(std::move(st), registry_);
  }

  void Close() override {
    natsConnection* conn = nullptr;
    {
      std::lock_guard state_lock(state_mu_);
      if (closing_) return;
      closing_ = true;
      shared_->closing.store(true);
      conn = conn_;
    }
    if (conn == nullptr) return;

    // Draining waits for the handlers; from inside one that would wait for ourselves.
    bool in_handler = tls_delivering != nullptr;
    natsStatus rc = in_handler ? NATS_ILLEGAL_STATE
                               : natsConnection_DrainTimeout(conn, options_.drain_timeout.count());
    if (rc != NATS_OK) natsConnection_Close(conn);
    if (!WaitClosed(in_handler ? std::chrono::milliseconds(2000) : options_.drain_timeout + std::chrono::seconds(2))) {
      natsConnection_Close(conn);
      WaitClosed(std::chrono::seconds(2));
    }
    for (auto& st : registry_->All()) {
      (void)EndSubscription(st, /*unsubscribe=*/false);
      registry_->Remove(st.get());
    }
    std::unique_lock lock(conn_mu_);
    natsConnection_Destroy(conn_);
    conn_ = nullptr;
  }

  bool Connected() const {
    std::shared_lock lock(conn_mu_);
    return conn_ != nullptr && natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
  }

  Counters Stats() const {
    Counters c;
    c.published = shared_->published.load(std::memory_order_relaxed);
    c.publish_errors = shared_->publish_errors.load(std::memory_order_relaxed);
    c.delivered = shared_->delivered.load(std::memory_order_relaxed);
    c.handler_panics = shared_->handler_panics.load(std::memory_order_relaxed);
    c.reconnects = shared_->reconnects.load(std::memory_order_relaxed);
    c.dropped = shared_->dropped_ended.load(std::memory_order_relaxed);
    for (auto& st : registry_->All()) c.dropped += st->Dropped();
    return c;
  }

 private:
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->closed_mu);
    return shared_->closed_cv.wait_for(lock, limit, [&] { return shared_->closed; });
  }

  mutable std::shared_mutex conn_mu_;  // shared: using conn_; exclusive: destroying it
  natsConnection* conn_;
  std::shared_ptr<Shared> shared_;
  Options options_;
  std::shared_ptr<Registry> registry_;
  std::mutex state_mu_;
  bool closing_ = false;
};

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = url.find(',', start);
    std::string_view one = url.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t scheme = one.find("://");
    size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = one.rfind('@');
    if (at != std::string_view::npos && at >= host_start) {
      out.append(one.substr(0, host_start));
      out.append("***");
      out.append(one.substr(at));
    } else {
      out.append(one);
    }
    if (comma == std::string_view::npos) return out;
    out.push_back(',');
    start = comma + 1;
  }
}

Result<std::unique_ptr<MessageBus>> Connect(const Context& ctx, std::string_view url, std::string_view token,
                                            Options options) {
  if (auto err = ctx.Err(); !err) return FailWrap(err.error(), "connect to NATS");
  if (url.empty()) return Fail(Code::kInvalid, "connect to NATS: no server URL");

  auto shared = std::make_shared<Shared>();
  shared->log = options.log ? options.log : ThroughLogger(logging::Default().Component("nats"));
  shared->secrets = URLSecrets(url);
  if (!token.empty()) shared->secrets.insert(shared->secrets.begin(), std::string(token));
  const std::string safe_url = RedactURL(url);
  auto fail = [&](natsStatus rc) {
    return Fail(CodeOf(rc), fmt::format("connect to NATS: {}: {}", safe_url, StatusText(rc, shared.get())));
  };

  auto timeout = options.connect_timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }

  natsOptions* opts = nullptr;
  natsStatus rc = natsOptions_Create(&opts);
  if (rc != NATS_OK) return fail(rc);
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> opts_guard(opts, natsOptions_Destroy);
  std::string url_text(url);
  std::string token_text(token);
  // The closed callback owns this holder; it is the last callback libnats makes.
  auto* holder = new std::shared_ptr<Shared>(shared);
  rc = natsOptions_SetURL(opts, url_text.c_str());
  if (rc == NATS_OK && !token_text.empty()) rc = natsOptions_SetToken(opts, token_text.c_str());
  if (rc == NATS_OK && !options.name.empty()) rc = natsOptions_SetName(opts, options.name.c_str());
  if (rc == NATS_OK) rc = natsOptions_SetTimeout(opts, timeout.count());
  if (rc == NATS_OK) rc = natsOptions_SetAllowReconnect(opts, true);
  if (rc == NATS_OK) rc = natsOptions_SetMaxReconnect(opts, -1);
  if (rc == NATS_OK) rc = natsOptions_SetReconnectWait(opts, options.reconnect_wait.count());
  if (rc == NATS_OK) rc = natsOptions_SetMaxPendingMsgs(opts, options.pending_messages_limit);
  if (rc == NATS_OK) rc = natsOptions_SetDisconnectedCB(opts, OnDisconnected, holder);
  if (rc == NATS_OK) rc = natsOptions_SetReconnectedCB(opts, OnReconnected, holder);
  if (rc == NATS_OK) rc = natsOptions_SetErrorHandler(opts, OnError, holder);
  if (rc == NATS_OK) rc = natsOptions_SetClosedCB(opts, OnClosed, holder);
  if (rc == NATS_OK && options.retry_on_failed_connect) {
    rc = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, holder);
  }
  if (rc != NATS_OK) {
    delete holder;
    return fail(rc);
  }

  natsConnection* conn = nullptr;
  rc = natsConnection_Connect(&conn, opts);
  if (rc == NATS_NOT_YET_CONNECTED) {
    // The connection exists and keeps trying; its callbacks now own the holder.
    shared->Log(LogLevel::kWarn, "NATS unreachable, still connecting in the background",
                {{"url", safe_url}, {"error", StatusText(NATS_NO_SERVER, shared.get())}});
    return std::unique_ptr<MessageBus>(new NatsBus(conn, std::move(shared), std::move(options)));
  }
  if (rc != NATS_OK) {
    // No connection was made, so no callback will ever see the holder.
    delete holder;
    return fail(rc);
  }
  return std::unique_ptr<MessageBus>(new NatsBus(conn, std::move(shared), std::move(options)));
}

std::optional<Counters> CountersOf(const MessageBus& bus) {
  if (auto* b = dynamic_cast<const NatsBus*>(&bus)) return b->Stats();
  return std::nullopt;
}

std::optional<bool> IsConnected(const MessageBus& bus) {
  if (auto* b = dynamic_cast<const NatsBus*>(&bus)) return b->Connected();
  return std::nullopt;
}

}  // namespace lantix::bus::nats
