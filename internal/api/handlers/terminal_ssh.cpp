// The terminal proxy: checks before the upgrade, the websocket, the authentication
// message, the SSH dial with its retries, the shell relay and the telnet fallback.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/api/handlers/terminal_handler.h"
#include "internal/api/httpd/upgrade.h"
#include "internal/auth/tokens.h"
#include "internal/base/json_depth.h"
#include "internal/store/settings.h"
#include "internal/store/snmp.h"
#include "internal/store/ssh.h"
#include "internal/store/topology.h"
#include "internal/terminal/dial.h"
#include "internal/terminal/hostkey.h"
#include "internal/terminal/input.h"
#include "internal/terminal/recorder.h"
#include "internal/terminal/ssh.h"

namespace lantix::api::handlers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The largest websocket message accepted from the browser, in bytes; a longer one fails the read,
// and that ends the reader loop.
constexpr size_t kReadLimit = 32768;
constexpr size_t kInputQueue = 256;
constexpr auto kAuthMessageTimeout = std::chrono::seconds(60);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// Cuts the host with its port out of an Origin value: after the scheme, `user@host:8443/x` becomes
// `host:8443`. The port stays because the Host header it is compared with carries it too. Without
// "://", as in "null", the result is empty.
std::string originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  // The path is cut before the '@' is looked for, so an '@' inside a path cannot shift the host.
  // Without a path, find_first_of gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// The websocket of one terminal on an I/O context of its own, so that the blocking
// tasks of the session (the reader, the relays, the login prompts) never hold one of
// the listener's threads. One reader at a time; writes are serialised, each message
// one whole frame.
class TerminalSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Takes the descriptor from the listener's socket and gives it to a stream on this object's own
  // context. The failure is kept in moved_ for Accept to report, since a constructor has no
  // result. After the thread starts, ws_ is touched only by work posted to ioc_.
  explicit TerminalSocket(std::shared_ptr<httpd::UpgradeConn> up)
      : up_(std::move(up)), work_(asio::make_work_guard(ioc_)), ws_(ioc_) {
    auto& old = up_->stream.socket();
    beast::error_code ec;
    // Assigning a raw descriptor needs its protocol (IPv4 or IPv6), which must be read before the
    // old socket lets the descriptor go.
    auto protocol = old.local_endpoint(ec).protocol();
    if (!ec) {
      int fd = old.release(ec);
      if (!ec) beast::get_lowest_layer(ws_).socket().assign(protocol, fd, ec);
    }
    moved_ = !ec;
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // The order matters: the connection is closed first so that pending operations end, then the
  // context is released and stopped, and the thread is joined before the members it uses are
  // destroyed.
  ~TerminalSocket() {
    Abort();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Accept() {
    if (!moved_) return Fail(Code::kInternal, "cannot take over the connection");
    // May live on the stack because the wait below has no limit of its own; the handshake timeout
    // set on the stream bounds it.
    std::promise<beast::error_code> done;
    asio::post(ioc_, [&] {
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(beast::http::field::server, "lantix"); }));
      ws_.read_message_max(kReadLimit);
      ws_.auto_fragment(false);
      // The upgrade request was already read by the listener, so it is handed over here instead of
      // being read from the socket. up_ keeps it alive meanwhile.
      ws_.async_accept(up_->request, [&](beast::error_code ec) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    if (ec) return Fail(Code::kUnavailable, ec.message());
    return Ok();
  }

  // Waits for one message (at most `timeout` when given: then kDeadlineExceeded).
  Result<Message> Read(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    struct State {
      std::promise<beast::error_code> done;
      beast::flat_buffer buf;
      bool binary = false;
    };
    // Shared with the handler because a read that timed out is still pending after this method has
    // returned, and it writes to the buffer and the promise later.
    auto st = std::make_shared<State>();
    auto fut = st->done.get_future();
    asio::post(ioc_, [this, st] {
      ws_.async_read(st->buf, [this, st](beast::error_code ec, size_t) {
        st->binary = ws_.got_binary();
        st->done.set_value(ec);
      });
    });
    // The timeout does not cancel the read, so no other Read may follow on this socket; serve
    // closes the connection in that case.
    if (timeout && fut.wait_for(*timeout) == std::future_status::timeout)
      return Fail(Code::kDeadlineExceeded, "no message in time");
    auto ec = fut.get();
    if (ec) return Fail(Code::kUnavailable, ec.message());
    return Message{st->binary, beast::buffers_to_string(st->buf.data())};
  }

  // A browser that stops reading for kWriteTimeout loses its connection, so that a
  // relay never waits on it for ever.
  Status Write(bool binary, std::string_view data) {
    std::lock_guard lock(write_mu_);
    if (closed_) return Fail(Code::kUnavailable, "websocket closed");
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    // `data` is captured as a view, not copied, so this method must not return before the write
    // has completed.
    asio::post(ioc_, [this, binary, data, done] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [done](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    // Closing the socket makes the pending write finish with an error, so the get() below returns
    // instead of waiting on.
    if (fut.wait_for(kWriteTimeout) == std::future_status::timeout) Abort();
    auto ec = fut.get();  // the data stays alive until the write has ended
    if (ec) {
      // From here later writes fail at once, and Close returns without trying a handshake on a
      // broken connection.
      closed_ = true;
      return Fail(Code::kUnavailable, ec.message());
    }
    return Ok();
  }

  // The close handshake with a status and reason, at most kCloseTimeout.
  void Close(websocket::close_code code, std::string reason) {
    std::lock_guard lock(write_mu_);
    if (closed_) return;
    // Set before the handshake, so no message can follow the close frame and the first close
    // reason wins: a second Close does nothing.
    closed_ = true;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, code, reason, done] {
      ws_.async_close(websocket::close_reason(code, reason), [done](beast::error_code) { done->set_value(); });
    });
    if (fut.wait_for(kCloseTimeout) == std::future_status::timeout) Abort();
  }

  // Ends the connection at once, without a close handshake.
  // The promise is shared: the wait below gives up after a second, and the posted
  // close may still run after that.
  void Abort() {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, done] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      done->set_value();
    });
    // A stopped context would not run the posted close, so there is nothing to wait for then.
    if (!ioc_.stopped()) fut.wait_for(std::chrono::seconds(1));
  }

 private:
  std::shared_ptr<httpd::UpgradeConn> up_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  std::thread thread_;
  bool moved_ = false;
  std::mutex write_mu_;
  bool closed_ = false;
};

// A text message is a resize when it is a JSON object whose type is "resize"; its
// size then comes from a second reading, and a size that does not read is dropped.
enum class Control { kInput, kResize, kDropped };
// {"type":"resize","cols":120,"rows":40} gives kResize with 120 and 40; "cols":"120" gives
// kDropped. Anything else is typed input, even valid JSON, so that text pasted into the terminal
// still reaches the device.
Control readControl(const std::string& text, int* rows, int* cols) {
  // Checked before parsing, so deeply nested text is passed on as input and does not drive the
  // parser into deep recursion.
  if (!JSONDepthWithin(text)) return Control::kInput;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Control::kInput;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string() || t->get<std::string>() != "resize") return Control::kInput;
  auto num = [&](const char* key, int* out) {
    auto it = j.find(key);
    // An absent or null size reads as 0, which is still a resize; readLoop then ignores it because
    // both sides must be at least 1.
    if (it == j.end() || it->is_null()) {
      *out = 0;
      return true;
    }
    if (!it->is_number_integer()) return false;
    int64_t v = it->get<int64_t>();
    // Checked before narrowing: 3000000000 would not fit an int and is dropped.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
  };
  if (!num("cols", cols) || !num("rows", rows)) return Control::kDropped;
  return Control::kResize;
}

}  // namespace

// One terminal connection: everything the relays, the reader and the request task
// share.
struct TerminalHandler::Terminal {
  // Empty until the upgrade callback sets it. It is released only after the terminal has left
  // live_, because the handler's destructor reaches it through that list.
  std::unique_ptr<TerminalSocket> sock;
  std::string router_id, dial_host, hostname, user_id, username, client_ip, remote_addr;
  logging::Logger log;
  terminal::InputQueue input{kInputQueue};
  std::atomic<int64_t> bytes_sent{0}, bytes_received{0};
  std::atomic<bool> closed{false};
  std::unique_ptr<terminal::SessionRecorder> recorder;
  // Guards `resize`, which the reader calls while serve sets and clears it.
  std::mutex resize_mu;
  std::function<void(int, int)> resize;  // none: resizes are lost
  std::stop_source stop;
  std::shared_ptr<void> slot;  // the user's count of open terminals

  // The one way terminal output reaches the browser: the relays, the login prompts and the notices
  // all pass here. It is counted and recorded before it is sent, so output whose write fails is
  // included in both. A false result means the browser is gone.
  bool writeOut(std::string_view b) {
    if (b.empty()) return true;
    bytes_received.fetch_add(static_cast<int64_t>(b.size()));
    if (recorder) recorder->Record(b);
    return static_cast<bool>(sock->Write(true, b));
  }

  // Runs on its own thread from the end of the authentication message until the socket fails or
  // the queue refuses input. It turns messages into resizes or queued input; binary messages are
  // input without further inspection.
  void readLoop() {
    for (;;) {
      auto m = sock->Read();
      if (!m) break;
      if (!m->binary) {
        int rows = 0, cols = 0;
        Control c = readControl(m->data, &rows, &cols);
        if (c == Control::kDropped) continue;
        if (c == Control::kResize) {
          if (rows >= 1 && cols >= 1) {
            // Held during the call, not just while reading the pointer: once serve has cleared
            // `resize` under this lock, no call into the shell can still be running.
            std::lock_guard lock(resize_mu);
            if (resize) resize(rows, cols);
          }
          continue;
        }
      }
      if (!input.Push(std::move(m->data), stop.get_token())) break;
    }
    // Set before the queue is closed: a login prompt woken by the close then finds `closed` true,
    // and the dial loop does not start another attempt.
    closed.store(true);
    input.Close();
  }
};

namespace {

// Lets the SSH login talk to the browser: texts go out as terminal output, and answers are read
// from the same queue as the keystrokes. It keeps a reference to the queue, so it must not outlive
// the terminal.
class TerminalAuthIO : public terminal::AuthIO {
 public:
  explicit TerminalAuthIO(std::function<bool(std::string_view)> out, terminal::InputQueue& in)
      : out_(std::move(out)), in_(in) {}
  void Write(std::string_view text) override { out_(text); }
  Result<std::string> Prompt(std::string_view text, bool echo) override {
    if (!text.empty()) out_(text);
    return terminal::readLine(in_, echo, [this](std::string_view b) { out_(b); });
  }

 private:
  std::function<bool(std::string_view)> out_;
  terminal::InputQueue& in_;
};

}  // namespace

// Sets stopping_, breaks each open terminal out of its waits, and waits until all have left live_.
// The tasks use this handler until then, so it must not be destroyed earlier.
TerminalHandler::~TerminalHandler() {
  std::unique_lock lock(live_mu_);
  stopping_ = true;
  for (Terminal* t : live_) {
    // Three wake-ups for three kinds of wait: the stop token for the relays, the abort for socket
    // operations, the closed queue for whoever waits for input.
    t->stop.request_stop();
    if (t->sock) t->sock->Abort();
    t->input.Close();
  }
  // The wait gives up live_mu_, which each terminal needs to remove itself.
  live_cv_.wait(lock, [&] { return live_.empty(); });
}

// With ten terminals open the eleventh request gets null. Otherwise the count goes up, and it
// comes down when the last copy of the returned pointer is dropped.
std::shared_ptr<void> TerminalHandler::takeSessionSlot(const std::string& user_id) {
  std::shared_ptr<SessionCounts> counts = sessions_;
  std::lock_guard lock(counts->mu);
  int& open = counts->per_user[user_id];
  if (open >= kMaxSessionsPerUser) return nullptr;
  ++open;
  // A non-owning pointer to the counts (so that the slot tests true), released by the
  // deleter.
  return std::shared_ptr<void>(counts.get(), [counts, user_id](void*) {
    // The deleter holds its own reference to the counts, so it works even after the handler is
    // gone. The entry is erased at zero, so the map does not grow with users who have left.
    std::lock_guard l(counts->mu);
    if (auto it = counts->per_user.find(user_id); it != counts->per_user.end() && --it->second <= 0)
      counts->per_user.erase(it);
  });
}

// A request without an Origin header passes. Otherwise the origin's host and port must equal the
// Host header, ignoring case, or the whole origin must match a configured entry character for
// character.
bool TerminalHandler::originAllowed(const Request& req) const {
  if (!req.headers.Has("Origin")) return true;
  std::string_view origin = req.Header("Origin");
  std::string host = originHost(origin);
  if (!host.empty() && httpd::EqualFold(host, req.Header("Host"))) return true;
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

// Prefers the device's management address; when the lookup fails, has no entry or holds an empty
// one, the router ID is dialled itself.
std::string TerminalHandler::resolveDialHost(const Context& ctx, const std::string& device_id,
                                             const std::string& router_id) {
  auto ips = st_.snmp.GetManagementIPs(ctx, {device_id});
  if (ips) {
    auto it = ips->find(device_id);
    if (it != ips->end() && !it->second.empty()) return it->second;
  }
  return router_id;
}

// Only the exact texts "true" and "false" decide; a missing setting, another value or a failed
// read falls back to the configuration.
bool TerminalHandler::recordingEnabled(const Context& ctx) {
  auto v = st_.settings.GetSystemSetting(ctx, "ssh.session_recording");
  if (v && *v == "true") return true;
  if (v && *v == "false") return false;
  return hc_.ssh_recording;
}

const Endpoint TerminalHandler::kHandleSSH = {
    .holds = {httpd::WorkKind::kStore, httpd::Deadline::kReads, httpd::Access::kWrites},
.summary = "A terminal to a device over SSH, as a websocket",
    .description = "Upgrade to a websocket; `host` is the device's router ID. Administrators and engineers only.",
    .params = {{.name = "host", .description = "The device's router ID.", .required = true}},
    .answers = {{.status = 101, .description = "Switching to the websocket."}},
    .errors = {400, 403, 404, 500},
};

// Refusals are plain HTTP answers up to the point where res.upgrade is set; after that the browser
// learns of a failure through the websocket. The slot is taken after the other checks, so a
// refused request does not use one up.
void TerminalHandler::HandleSSH(Request& req, Response& res) {
  const Input in(req, kHandleSSH);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  if (auto v = st_.settings.GetSystemSetting(req.ctx, "security.disable_ssh_proxy"); v && *v == "true")
    return writeError(res, 403, "SSH terminal proxy is disabled by administrator");
  std::string host = in.Query("host").value_or("");
  if (host.empty()) return writeError(res, 400, "host query parameter is required");
  if (size_t slash = host.rfind('/'); slash != std::string::npos && host.find('/', 1) != std::string::npos)
    host = host.substr(0, slash);
  auto device = st_.topology.GetDeviceByRouterID(req.ctx, host);
  if (!device) {
    log_.Warn("SSH proxy denied: host not found in topology",
              {logging::String("host", host), logging::String("user", claims->Username)});
    return writeError(res, 403, "host not found in topology");
  }
  std::string dial_host = resolveDialHost(req.ctx, device->ID, host);
  // Tests the address to be dialled, which may differ from the router ID. The answer is the same
  // as for an unknown host; the true reason is in the log.
  if (terminal::isRefusedDialHost(dial_host)) {
    log_.Warn("SSH proxy denied: blocked IP range",
              {logging::String("host", host), logging::String("user", claims->Username)});
    return writeError(res, 403, "host not found in topology");
  }
  if (!originAllowed(req)) {
    log_.Error("failed to accept SSH websocket", {logging::String("error", "request origin not allowed")});
    return writeError(res, 403, "websocket: request origin not allowed");
  }
  if (!httpd::EqualFold(req.Header("Upgrade"), "websocket")) {
    log_.Error("failed to accept SSH websocket", {logging::String("error", "not a websocket upgrade")});
    return writeError(res, 400, "websocket: the client is not using the websocket protocol");
  }

  auto slot = takeSessionSlot(claims->UserID);
  if (!slot) {
    log_.Warn("SSH proxy denied: open terminal limit reached",
              {logging::String("user", claims->Username), logging::Int("max", kMaxSessionsPerUser)});
    return writeError(res, 429,
                      fmt::format("too many open terminal sessions: at most {} per user", kMaxSessionsPerUser));
  }
  auto t = std::make_shared<Terminal>();
  // Held by the terminal, so the count falls when the last owner of `t` is gone, also when the
  // upgrade never takes place.
  t->slot = std::move(slot);
  t->router_id = host;
  t->dial_host = dial_host;
  t->hostname = device->Hostname;
  t->user_id = claims->UserID;
  t->username = claims->Username;
  t->client_ip = req.ClientIP();
  t->remote_addr = req.remote_addr;
  t->log = log_.With({logging::String("host", host), logging::String("user", claims->Username)});
  {
    std::lock_guard lock(live_mu_);
    if (stopping_) return writeError(res, 503, "server is shutting down");
  }
  res.upgrade = [this, t](std::shared_ptr<httpd::UpgradeConn> up) {
    t->sock = std::make_unique<TerminalSocket>(std::move(up));
    {
      std::lock_guard lock(live_mu_);
      // Tested again because the shutdown may have begun since the request was checked. Test and
      // insertion share one lock, so the destructor either sees this terminal in live_ or it is
      // never started.
      if (stopping_) return;
      live_.push_back(t.get());
    }
    // Runs the session on a thread of its own, as it lasts as long as the terminal is open. The
    // captured `t` keeps the terminal alive after the request has ended.
    std::thread([this, t] {
      serve(*t);
      {
        // The handler may be gone once this terminal has left the list.
        std::lock_guard lock(live_mu_);
        live_.erase(std::find(live_.begin(), live_.end(), t.get()));
        // Notified under the lock: the destructor cannot return from its wait, and so destroy the
        // condition variable, before this call is done.
        live_cv_.notify_all();
      }
      t->sock.reset();
    }).detach();
  };
}

// One session from handshake to clean-up, on one thread. It first reads the authentication message
// itself, then starts the reader, dials, relays until an end comes, and closes the record. Returns
// before the reader starts need no clean-up here.
void TerminalHandler::serve(Terminal& t) {
  if (auto st = t.sock->Accept(); !st) {
    log_.Error("failed to accept SSH websocket", {logging::Err(st.error())});
    return;
  }
  const logging::Logger& log = t.log;
  log_.Info("SSH proxy session initiated",
            {logging::String("host", t.router_id), logging::String("dial_host", t.dial_host),
             logging::String("user", t.username), logging::String("remote_addr", t.remote_addr)});

  // The authentication message.
  auto first = t.sock->Read(kAuthMessageTimeout);
  if (!first) {
    if (first.error().code() == Code::kDeadlineExceeded) {
      log.Info("no SSH auth message in time");
      t.sock->Close(websocket::close_code::policy_error, "auth timeout");
    } else {
      log.Debug("failed to read SSH auth message", {logging::Err(first.error())});
    }
    return;
  }
  if (first->binary) return t.sock->Close(websocket::close_code::policy_error, "expected text message for auth");
  std::string username;
  {
    // Past the depth bound the message reads as no JSON at all (no credentials).
    auto j = JSONDepthWithin(first->data) ? nlohmann::json::parse(first->data, nullptr, false) : nlohmann::json();
    // Absent and null both pass and leave `out` as it is, while any other type that is not a
    // string fails. The password is checked for its type but not taken over.
    auto text_or_absent = [&](const char* key, std::string* out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      if (out) *out = it->get<std::string>();
      return true;
    };
    std::string type;
    // The order of the tests counts: the lookups run only once the message is known to be an
    // object. A missing type stays empty and fails the comparison with "auth".
    if (j.is_discarded() || !j.is_object() || !text_or_absent("type", &type) ||
        !text_or_absent("username", &username) || !text_or_absent("password", nullptr) || type != "auth")
      return t.sock->Close(websocket::close_code::policy_error, "invalid auth message");
  }
  if (username.empty()) return t.sock->Close(websocket::close_code::policy_error, "username is required");

  // The session record, the recorder, the reader.
  Context ctx = Context::Background();
  store::SSHSession rec;
  rec.UserID = t.user_id;
  rec.DeviceUsername = username;
  rec.DeviceRouterID = t.router_id;
  rec.DeviceHostname = t.hostname;
  rec.Protocol = "ssh";
  rec.ClientIP = t.client_ip;
  // The terminal still works when the record cannot be created, but then nothing is recorded and
  // no end is stored, since both need the record's ID.
  bool have_record = true;
  if (auto st = st_.ssh.CreateSSHSession(ctx, rec); !st) {
    log.Error("failed to create SSH session record", {logging::Err(st.error())});
    have_record = false;
  }
  if (have_record && recordingEnabled(ctx))
    t.recorder = terminal::newSessionRecorder(st_.ssh, rec.ID, hc_.encryptor, log);
  // Started after the authentication message, so two reads never overlap, and before the dial,
  // because the login prompts get their answers from the queue it fills.
  std::thread reader([&t] { t.readLoop(); });

  auto out = [&t](std::string_view b) { return t.writeOut(b); };
  // Declared outside the block below so that the shell, local to it, is destroyed before the
  // connection it runs on.
  std::unique_ptr<terminal::SSHClient> client;
  // Run at once as a function so that each early return inside leads to the final actions below.
  // Returning from serve directly would leave the reader thread unjoined.
  [&] {
    TerminalAuthIO io(out, t.input);
    std::optional<terminal::HostKeyMismatchError> mismatch;
    auto check = [&](std::string_view addr, const terminal::OfferedKey& key) {
      return terminal::tofuVerify(ctx, st_.ssh, log, addr, key, &mismatch);
    };
    const std::string addr = terminal::JoinHostPort(t.dial_host, 22);
    Result<std::unique_ptr<terminal::SSHClient>> dialed = Fail(Code::kInternal, "not dialled");
    // At most three logins, each on a new connection. A connection error, a refused address, a
    // changed host key or a closed browser ends the loop, as asking for the password again would
    // not help. The retry text appears after the first and second failure.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      mismatch.reset();
      dialed = terminal::SSHClient::Dial(ctx, t.dial_host, 22, username, io, check);
      if (dialed || terminal::isConnLevelErr(dialed.error()) || terminal::isRefusedDialErr(dialed.error()) ||
          mismatch || t.closed.load())
        break;
      if (attempt < 3) t.writeOut("\r\nPermission denied, please try again.\r\n");
    }
    // Handled before the dial error is looked at, so a changed key ends the session and cannot
    // lead to the telnet fallback.
    if (mismatch) {
      t.writeOut(fmt::format("\r\nWARNING: SSH host key changed for {} -- possible man-in-the-middle attack. "
                             "Connection refused. If this change is expected (device replaced/re-keyed), an "
                             "administrator must clear the stored key.\r\n",
                             t.router_id));
      // Sent as a text frame, while terminal output is binary, so the page can tell this notice
      // from output.
      json notice{{"type", "hostkey_mismatch"},
                  {"host", mismatch->Host},
                  {"port", mismatch->Port},
                  {"stored_fingerprint", mismatch->StoredFingerprint},
                  {"stored_key_type", mismatch->StoredKeyType},
                  {"offered_fingerprint", mismatch->OfferedFingerprint},
                  {"offered_key_type", mismatch->OfferedKeyType}};
      (void)t.sock->Write(false, notice.dump());
      t.sock->Close(websocket::close_code::policy_error, "host key mismatch");
      return;
    }
    // The address the host resolves to now is one the terminal never dials: the same
    // refusal as at the upgrade, and no fallback to telnet.
    auto refused = [&](const Error& err) {
      log.Warn("SSH proxy denied: blocked IP range", {logging::Err(err)});
      t.writeOut("host not found in topology\r\n");
      t.sock->Close(websocket::close_code::policy_error, "host not found in topology");
    };
    if (!dialed && terminal::isRefusedDialErr(dialed.error())) return refused(dialed.error());
    if (!dialed && terminal::isConnLevelErr(dialed.error())) {
      auto fb = st_.settings.GetSystemSetting(ctx, "ssh.allow_telnet_fallback");
      // An unreadable or absent setting counts as disabled; telnet needs an explicit "true".
      if (!fb || *fb != "true") {
        log.Warn("SSH dial failed, telnet fallback disabled",
                 {logging::Err(dialed.error()), logging::String("addr", addr)});
        t.writeOut("SSH connection failed. Telnet fallback is disabled (cleartext credentials).\r\n");
        t.sock->Close(websocket::close_code::normal, "SSH failed");
        return;
      }
      log.Warn("SSH dial failed, falling back to telnet (admin-enabled)",
               {logging::Err(dialed.error()), logging::String("addr", addr)});
      t.writeOut("WARNING: SSH failed, falling back to telnet (cleartext)...\r\n");
      if (have_record)
        if (auto st = st_.ssh.SetSSHSessionProtocol(ctx, rec.ID, "telnet"); !st)
          log.Error("failed to record telnet fallback protocol", {logging::Err(st.error())});
      const std::string taddr = terminal::JoinHostPort(t.dial_host, 23);
      auto fd = terminal::DialDevice(ctx, t.dial_host, 23, std::chrono::seconds(5));
      // The telnet dial can be refused for its address as well, so the same test is made again.
      if (!fd && terminal::isRefusedDialErr(fd.error())) return refused(fd.error());
      if (!fd) {
        log.Warn("telnet connection also failed", {logging::Err(fd.error()), logging::String("addr", taddr)});
        t.writeOut("Connection failed: unable to reach device via SSH or telnet\r\n");
        t.sock->Close(websocket::close_code::normal, "connection failed");
        return;
      }
      log.Info("telnet session established", {logging::String("addr", taddr)});
      t.writeOut("Connected via telnet\r\n");
      // Blocks until the telnet session ends. The descriptor belongs to this function and is
      // closed after the relay has finished with it.
      terminal::RelayTelnet(*fd, t.input, out, t.bytes_sent, t.stop.get_token());
      t.sock->Close(websocket::close_code::normal, "telnet session ended");
      log.Info("telnet session closed");
      ::close(*fd);
      return;
    }
    if (!dialed) {
      log.Warn("SSH authentication failed", {logging::Err(dialed.error())});
      t.writeOut("\r\nAuthentication failed.\r\n");
      t.sock->Close(websocket::close_code::normal, "auth failed");
      return;
    }
    client = std::move(*dialed);

    auto shell = terminal::SSHShell::Open(*client);
    if (!shell) {
      // The shell is opened in stages, and the one that failed picks the log entry and the text
      // shown to the user.
      switch (shell.error().stage) {
        case terminal::SSHShell::Stage::kSession:
          log.Error("SSH session creation failed", {logging::Err(shell.error().err)});
          t.writeOut("Failed to create SSH session\r\n");
          t.sock->Close(websocket::close_code::normal, "session failed");
          break;
        case terminal::SSHShell::Stage::kPTY:
          log.Error("PTY request failed", {logging::Err(shell.error().err)});
          t.writeOut("PTY request failed\r\n");
          t.sock->Close(websocket::close_code::normal, "pty failed");
          break;
        case terminal::SSHShell::Stage::kShell:
          log.Error("shell start failed", {logging::Err(shell.error().err)});
          t.writeOut("Shell start failed\r\n");
          break;
      }
      return;
    }
    terminal::SSHShell& sh = **shell;
    {
      std::lock_guard lock(t.resize_mu);
      // Captures the local shell by reference, which is why it is cleared below before the shell
      // goes out of scope. Until it is set, resize messages have no effect.
      t.resize = [&sh, &t](int rows, int cols) { sh.Resize(rows, cols, t.input); };
    }
    log.Info("SSH session established", {logging::String("addr", addr)});
    sh.Relay(t.input, out, t.bytes_sent, log, t.stop.get_token());
    {
      std::lock_guard lock(t.resize_mu);
      t.resize = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.sock->Close(websocket::close_code::normal, "SSH session ended");
    log.Info("SSH session closed");
  }();

  // The final actions, in reverse order of their registration.
  client.reset();
  // Writes out what the recorder still holds before the session is marked as ended.
  if (t.recorder) t.recorder->Flush();
  if (have_record) {
    // A context of its own with five seconds, so that a slow store cannot hold the end of the
    // terminal, and with it the shutdown, for long.
    auto [end_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (auto st = st_.ssh.EndSSHSession(end_ctx, rec.ID, t.bytes_sent.load(), t.bytes_received.load()); !st)
      log.Error("failed to end SSH session record", {logging::Err(st.error())});
    cancel();
  }
  // These three calls free the reader wherever it waits: in a socket read or in a push to the
  // queue. They must come before the join, which would otherwise wait for a browser that stays
  // connected.
  t.sock->Abort();
  t.stop.request_stop();
  t.input.Close();
  reader.join();
}

}  // namespace lantix::api::handlers
