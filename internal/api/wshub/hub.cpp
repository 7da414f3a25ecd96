/*
 * Fans bus messages out to WebSocket clients and answers queries for recent log lines. Handlers
 * registered in Start call Broadcast or HandleLog, which put one shared string into the queue of
 * each chosen client; Offer then wakes the connection, whose Pump writes the queue out one message
 * at a time on its strand. HandleWebSocket reserves a place in the client set before the
 * handshake, and the connection gives it back through Remove. The hub's mu_ guards that set, a
 * client's mu its choices and its qmu the queue and callbacks; a client lock may be taken under
 * mu_, never the reverse. Connections keep a raw Hub pointer, so the hub must outlive them.
 */
#include "internal/api/wshub/hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/stacktrace.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/upgrade.h"
#include "internal/base/json_depth.h"
#include "internal/bus/subjects.h"
#include "internal/metrics/ws_metrics.h"

namespace lantix::api::wshub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::ordered_json;

std::string_view ScanKey(std::string_view payload, std::string_view needle) {
  size_t at = payload.find(needle);
  if (at == std::string_view::npos) return {};
  size_t start = at + needle.size();
  size_t end = payload.find('"', start);
  if (end == std::string_view::npos) return {};
  return payload.substr(start, end - start);
}

// ---- log ring ----

LogBuffer::LogBuffer() : entries_(kLogRing) {}

// head_ is the slot to write next. Once count_ has reached kLogRing, that slot holds the oldest
// line, which is overwritten.
void LogBuffer::Add(bus::LogEntry e) {
  std::unique_lock lock(mu_);
  entries_[head_] = std::move(e);
  head_ = (head_ + 1) % kLogRing;
  if (count_ < kLogRing) ++count_;
}

namespace {

// Unknown levels rank below debug. As a filter, an unknown level therefore lets every line
// through; as the level of a line, it hides the line from any known filter.
int LevelRank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return -1;
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Copies the matching lines out under a shared lock, so the page stays valid while Add goes on
// overwriting slots. page.count is the number of lines held, not the number that matched.
LogBuffer::Page LogBuffer::Recent(int64_t limit, std::string_view level, std::string_view service,
                                  std::string_view search) const {
  std::shared_lock lock(mu_);
  Page page;
  page.count = count_;
  // A limit below 1, or above the number of lines held, means all of them. The limit counts
  // matches, so a rare search term can walk the whole ring.
  size_t want = (limit < 1 || static_cast<size_t>(limit) > count_) ? count_ : static_cast<size_t>(limit);
  int min_rank = LevelRank(level);
  std::string needle = Lower(search);
  for (size_t j = 0; j < count_ && page.lines.size() < want; ++j) {
    // Walks back from the newest line, which is just before head_. Adding kLogRing first keeps the
    // unsigned arithmetic from wrapping: with head_ at 0 and j at 0 the index is 49999, with head_
    // at 3 it is 2.
    const bus::LogEntry& e = entries_[(head_ + kLogRing - 1 - j) % kLogRing];
    if (!level.empty() && LevelRank(e.Level) < min_rank) continue;
    if (!service.empty() && e.Service != service) continue;
    if (!needle.empty() && Lower(e.Message).find(needle) == std::string::npos) continue;
    page.lines.push_back(e);
  }
  return page;
}

// ---- client queue ----

bool Client::Offer(const std::shared_ptr<const std::string>& msg, metrics::WSMetrics* m) {
  std::lock_guard lock(qmu);
  // The slots are allocated at the first message, so a client that is sent nothing costs no ring.
  if (ring.empty()) ring.resize(kSendQueue);
  // When the queue is full the new message is the one refused; those already queued keep their
  // order. The gap mark makes Pump send a resync notice before the next message it writes.
  if (qsize >= kSendQueue) {
    gap.store(true);
    gap_count.fetch_add(1);
    if (m) m->MessagesDropped().Inc();
    return false;
  }
  // The slot wraps around the end: with qhead at 510 and 5 messages queued, the new one goes to
  // 515 % 512 = 3.
  ring[(qhead + qsize) % kSendQueue] = msg;
  ++qsize;
  // One posted wake is enough for any number of messages, since the writer goes on until Take
  // finds the queue empty. Before the handshake is done wake is unset and messages just collect;
  // OnAccept starts the writer for them.
  if (wake && !pump_pending) {
    pump_pending = true;
    wake();
  }
  return true;
}

// pump_pending is cleared under the same lock that saw the queue empty. A message offered right
// afterwards thus posts a new wake and cannot be left waiting. Moving the pointer out also drops
// the ring's reference to the text.
std::shared_ptr<const std::string> Client::Take() {
  std::lock_guard lock(qmu);
  if (qsize == 0) {
    pump_pending = false;
    return nullptr;
  }
  auto msg = std::move(ring[qhead]);
  qhead = (qhead + 1) % kSendQueue;
  --qsize;
  return msg;
}

size_t Client::Queued() {
  std::lock_guard lock(qmu);
  return qsize;
}

// ---- one websocket connection ----

namespace {

// How long the close handshake may take before the socket is closed under it.
constexpr auto kCloseLimit = std::chrono::seconds(5);

// Doubled braces are literal ones in fmt, so n = 3 gives
// {"dropped":3,"reason":"slow_client","type":"resync"}.
std::string ResyncNotice(uint64_t n) {
  return fmt::format("{{\"dropped\":{},\"reason\":\"slow_client\",\"type\":\"resync\"}}", n);
}

// The reader and the writer of one connection, both on the connection's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // up_ is declared before ws_ and so is initialised first, which taking the stream out of it
  // relies on. The timers share the stream's executor, so their handlers run on the same strand as
  // reads and writes, and ended_, writing_ and write_seq_ need no lock.
  Conn(Hub* hub, std::shared_ptr<Client> client, std::shared_ptr<httpd::UpgradeConn> up)
      : hub_(hub),
        client_(std::move(client)),
        up_(std::move(up)),
        ws_(std::move(up_->stream)),
        ping_timer_(ws_.get_executor()),
        pong_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {}

  void Accept() {
    // Bounds the handshake, so a peer that stalls in it cannot hold its place in the client set.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
      r.set(beast::http::field::server, "lantix");
    }));
    ws_.async_accept(up_->request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      // The client was registered before the handshake, so its place must be given back. The gauge
      // is set only after a successful accept, hence false.
      hub_->Remove(client_, false);
      hub_->Log().Error("failed to accept WebSocket", {logging::String("error", ec.message())});
      return;
    }
    // The handshake deadline must go, or it would cut the open connection after 10 seconds. From
    // here on the connection's own timers set the limits.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMaxClientMessage);
    ws_.auto_fragment(false);
    held_ = std::move(up_->held);  // the socket stays: so does its place in its address's count
    up_.reset();
    // The callbacks below are stored in objects this connection owns or shares. A shared pointer
    // in them would form a cycle and keep the connection alive for good.
    std::weak_ptr<Conn> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->pong_timer_.cancel();
    });
    size_t total = hub_->ClientCount();
    if (hub_->Metrics()) hub_->Metrics()->ClientsConnected().Set(static_cast<double>(total));
    hub_->Log().Info("WebSocket client connected", {logging::Int("total_clients", total)});
    {
      auto exec = ws_.get_executor();
      std::lock_guard lock(client_->qmu);
      // Offer calls this on a bus thread while holding qmu. Posting is essential: calling Pump
      // directly would leave the strand and lock qmu a second time in Take.
      client_->wake = [weak, exec] {
        asio::post(exec, [weak] {
          if (auto self = weak.lock()) self->Pump();
        });
      };
      client_->close = [weak, exec] {
        asio::post(exec, [weak] {
          if (auto self = weak.lock()) self->CloseWith(websocket::close_code::policy_error, "session ended");
        });
      };
      // CloseUser may have come during the handshake, when close was still unset, and left only
      // its flag. Flag and callback are handled under qmu on both sides, so one of the two always
      // sees the other.
      if (client_->ended_by_hub) {
        client_->close();
      } else if (client_->qsize > 0 && !client_->pump_pending) {
        client_->pump_pending = true;
        client_->wake();
      }
    }
    ArmPing();
    Read();
  }

  // ---- reader ----
  void Read() {
    // The handler holds a shared pointer, so the pending read keeps the connection alive. The next
    // read starts only after the previous message was handled.
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      End(false);
      return;
    }
    std::string text = beast::buffers_to_string(read_buf_.data());
    // Without this the next message would be appended to the one just handled.
    read_buf_.consume(read_buf_.size());
    if (!Dispatch(text)) {
      // Not a subscription message: the peer gets 1007 and the connection ends.
      CloseWith(websocket::close_code::bad_payload);
      return;
    }
    Read();
  }

  // Returns false only for malformed input, which ends the connection. A missing or null field
  // counts as empty, and an unknown type or a refused log_subscribe still returns true.
  bool Dispatch(const std::string& text) {
    // The API's body rules: past the nesting bound, not an object, or a NUL in a
    // text is not a subscription message.
    json msg;
    if (httpd::ReadJSONText(text, msg) != httpd::BodyFault::kNone) return false;
    std::string type;
    if (auto it = msg.find("type"); it != msg.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      type = it->get<std::string>();
    }
    std::vector<std::string> areas;
    if (auto it = msg.find("area_ids"); it != msg.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      for (const auto& a : *it) {
        if (!a.is_string()) return false;
        areas.push_back(a.get<std::string>());
      }
    }
    std::string network;
    if (auto it = msg.find("network_id"); it != msg.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      network = it->get<std::string>();
    }
    const logging::Logger& log = hub_->Log();
    if (type == "subscribe") {
      std::lock_guard lock(client_->mu);
      // Replaces the earlier choice instead of adding to it. After an empty list the client gets
      // only those area messages that name no area, whereas a client that never subscribed gets
      // them all.
      client_->area_ids = std::unordered_set<std::string>(areas.begin(), areas.end());
      client_->subscribed = true;
      log.Debug("client updated subscription", {logging::Int("area_count", areas.size())});
    } else if (type == "l2_subscribe") {
      {
        std::lock_guard lock(client_->mu);
        // An empty network has the same effect as l2_unsubscribe: Broadcast then applies no
        // network filter to this client.
        client_->l2_network_id = network;
      }
      log.Debug("client subscribed to L2 network", {logging::String("network_id", network)});
    } else if (type == "l2_unsubscribe") {
      {
        std::lock_guard lock(client_->mu);
        client_->l2_network_id.clear();
      }
      log.Debug("client unsubscribed from L2 network");
    } else if (type == "log_subscribe") {
      // The role is set before the client is shared and not changed afterwards, so it is read
      // without a lock.
      if (client_->role != "admin") {
        log.Warn("log_subscribe refused: admin role required",
                 {logging::String("user_id", client_->user_id), logging::String("role", client_->role)});
      } else {
        {
          std::lock_guard lock(client_->mu);
          client_->want_logs = true;
        }
        log.Debug("client subscribed to logs");
      }
    } else if (type == "log_unsubscribe") {
      {
        std::lock_guard lock(client_->mu);
        client_->want_logs = false;
      }
      log.Debug("client unsubscribed from logs");
    }
    return true;
  }

  // ---- writer ----
  void Pump() {
    // Beast allows one pending message write per stream, and writing_ enforces that. A wake that
    // arrives during a write can return here because AfterWrite calls Pump again.
    if (ended_ || writing_) return;
    try {
      auto msg = client_->Take();
      if (!msg) return;
      writing_ = true;
      // After 3 refused messages the client first gets a notice with dropped = 3, then msg.
      // writing_ stays true across both writes, so nothing can come between them.
      if (client_->gap.exchange(false)) {
        uint64_t n = client_->gap_count.exchange(0);
        auto notice = std::make_shared<const std::string>(ResyncNotice(n));
        Write(notice, [self = shared_from_this(), msg] { self->Write(msg, [self] { self->AfterWrite(); }); });
      } else {
        Write(msg, [self = shared_from_this()] { self->AfterWrite(); });
      }
    } catch (const std::exception& e) {
      Crashed(e.what());
    }
  }

  void AfterWrite() {
    writing_ = false;
    Pump();
  }

  // Each send has its own limit on a timer of the connection's strand, never an
  // expiry on the stream: while the reader waits, the stream takes no new expiry.
  void Write(std::shared_ptr<const std::string> msg, std::function<void()> next) {
    if (ended_) return;
    ws_.text(true);
    // The counter goes up when a send starts and again when it completes. A timer that captured 7
    // finds at least 8 once its send has completed, and so cannot abort a later one.
    const uint64_t seq = ++write_seq_;
    write_timer_.expires_after(hub_->Options().write_timeout);
    write_timer_.async_wait([weak = weak_from_this(), seq](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // A wait whose send already ended (its completion queued behind this one) is stale.
      if (!self || self->write_seq_ != seq || !self->writing_) return;
      self->Abort();
    });
    // asio::buffer only points at the text; the captured msg keeps it alive until the write
    // completes.
    ws_.async_write(asio::buffer(*msg),
                    [self = shared_from_this(), msg, next = std::move(next)](beast::error_code ec, size_t) {
                      ++self->write_seq_;
                      self->write_timer_.cancel();
                      if (ec) {
                        self->End(false);
                        return;
                      }
                      try {
                        next();
                      } catch (const std::exception& e) {
                        self->Crashed(e.what());
                      }
                    });
  }

  void ArmPing() {
    if (ended_) return;
    // The next ping is scheduled when the last one has been sent, not when its pong arrives.
    // Setting the pong timer again cancels its earlier wait, so pong_timeout has to stay below
    // ping_interval to take effect; the defaults are 10 and 30 seconds.
    ping_timer_.expires_after(hub_->Options().ping_interval);
    ping_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->ended_) return;
      // Armed before the ping is sent, so that even a very quick pong finds a wait to cancel.
      self->pong_timer_.expires_after(self->hub_->Options().pong_timeout);
      self->pong_timer_.async_wait([weak](beast::error_code pec) {
        if (pec) return;  // the pong arrived
        // No pong in time: the close handshake, bounded by its own timer.
        if (auto s = weak.lock()) s->End(false);
      });
      self->ws_.async_ping({}, [self](beast::error_code pec) {
        if (pec) {
          self->End(false);
          return;
        }
        self->ArmPing();
      });
    });
  }

  void Crashed(const std::string& what) {
    std::ostringstream st;
    st << boost::stacktrace::stacktrace();
    std::string stack = st.str().substr(0, 4096);
    hub_->Log().Error("WebSocket writer task crashed",
                      {logging::String("panic", what), logging::String("stack", stack)});
    End(true);
  }

  // A send past its limit: the connection ends at the TCP level, since a
  // close frame cannot follow a write that does not move. Closing the socket makes the
  // pending read and write fail; their handlers find the connection ended.
  void Abort() {
    if (!ended_) Finish();
    CloseSocket();
  }

  // The close handshake, bounded by its own timer: the stream's expiry cannot be set
  // while its read and a write are both pending.
  void CloseWith(websocket::close_code code, const char* reason = "") {
    // Several handlers can fail for the same broken connection. The first one to get here closes
    // it and the rest return at this check.
    if (ended_) return;
    Finish();
    close_timer_.expires_after(kCloseLimit);
    close_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->CloseSocket();
    });
    // The handler holds the connection until the handshake ends, while the timer holds it only
    // weakly. Whichever comes first closes the socket.
    ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {
      self->close_timer_.cancel();
      self->CloseSocket();
    });
  }

  void CloseSocket() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    // Both the timer and the close handler may get here, so a second call must do nothing.
    if (!sock.is_open()) return;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
  }

  void End(bool) { CloseWith(websocket::close_code::normal); }

  // Leaves the hub: no more messages are queued for this connection.
  void Finish() {
    ended_ = true;
    ping_timer_.cancel();
    pong_timer_.cancel();
    write_timer_.cancel();
    {
      // Offer and CloseUser call these functions under qmu, so they must be cleared under it too.
      std::lock_guard lock(client_->qmu);
      client_->wake = nullptr;
      client_->close = nullptr;
    }
    // Called after qmu is released: Broadcast takes mu_ and then qmu, so taking them the other way
    // round here could deadlock.
    hub_->Remove(client_, true);
    hub_->Log().Debug("WebSocket client disconnected");
  }

  Hub* hub_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<httpd::UpgradeConn> up_;
  std::shared_ptr<void> held_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer ping_timer_, pong_timer_, write_timer_, close_timer_;
  beast::flat_buffer read_buf_;
  uint64_t write_seq_ = 0;
  bool ended_ = false, writing_ = false;
};

// Returns the host with its port, the form the Host header has, after cutting the scheme, anything
// up to the last @, and the path. Text without "://", such as the origin null, gives an empty
// string.
std::string Host(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

// ---- hub ----

Hub::Hub(bus::MessageBus& mb, metrics::WSMetrics* m, int max_clients, int max_per_user, logging::Logger log,
         HubOptions opts)
    : mb_(mb),
      metrics_(m),
      log_(log.Component("ws-hub")),
      opts_(std::move(opts)),
      max_clients_(max_clients < 1 ? 100 : max_clients),
      max_per_user_(max_per_user < 1 ? 10 : max_per_user) {}

// The bus handlers capture this, so they are withdrawn before the members they use are destroyed.
Hub::~Hub() {
  for (auto& s : subs_) (void)s->Unsubscribe();
  subs_.clear();
}

void Hub::Start(const Context&) {
  struct Sub {
    std::string_view subject;
    Filter filter;
    bool logs;
    std::string_view failure;
  };
  static const Sub kSubs[] = {
      {bus::kTopologyDiffSubject, Filter::kArea, false, "failed to subscribe to diff events"},
      {bus::kEventSubject, Filter::kArea, false, "failed to subscribe to event subject"},
      {bus::kIncidentSubject, Filter::kArea, false, "failed to subscribe to incident subject"},
      {bus::kAlertsSubject, Filter::kAll, false, "failed to subscribe to alert subject"},
      {"lantix.traffic.>", Filter::kAll, false, "failed to subscribe to traffic subject"},
      {"lantix.l2.diff.>", Filter::kL2, false, "failed to subscribe to L2 diff subject"},
      {bus::kBGPDiffSubject, Filter::kAll, false, "failed to subscribe to BGP diff subject"},
      {bus::kEnrichmentUpdatedSubject, Filter::kAll, false, "failed to subscribe to enrichment-updated subject"},
      {"lantix.mpls.tunnel.diff.>", Filter::kAll, false, "failed to subscribe to MPLS tunnel diff subject"},
      {"lantix.mpls.l3vpn.diff.>", Filter::kAll, false, "failed to subscribe to MPLS L3VPN diff subject"},
      {"lantix.mpls.pw.diff.>", Filter::kAll, false, "failed to subscribe to MPLS pseudowire diff subject"},
      {"lantix.logs.>", Filter::kAll, true, "failed to subscribe to log subject"},
  };
  bool first = true;
  for (const Sub& s : kSubs) {
    bus::Handler h;
    if (s.logs) {
      h = [this](const std::string&, std::string_view data) { HandleLog(data); };
    } else {
      Filter f = s.filter;
      h = [this, f](const std::string& subject, std::string_view data) {
        // The traffic boost is a request to the pollers that the traffic wildcard
        // also matches; browsers get only the traffic data itself.
        if (subject == bus::kTrafficBoostSubject) return;
        Broadcast(data, f);
      };
    }
    auto sub = mb_.Subscribe(s.subject, std::move(h));
    if (!sub) {
      log_.Error(s.failure, {logging::Err(sub.error())});
      // Without the first subscription the hub stays idle and does not log that it started. A
      // later failure costs only its own subject.
      if (first) return;
    } else {
      subs_.push_back(std::move(*sub));
    }
    first = false;
  }
  log_.Info("WebSocket hub started");
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

// The payload is copied once and shared by all queues. A message without a key goes to every
// client, whatever its choices.
void Hub::Broadcast(std::string_view payload, Filter filter) {
  auto msg = std::make_shared<const std::string>(payload);
  std::string_view key;
  if (filter == Filter::kArea) key = AreaOf(*msg);
  if (filter == Filter::kL2) key = NetworkOf(*msg);
  // The set of area ids is searched by std::string, so the view needs one owned copy; making it
  // here avoids one for each client.
  const std::string key_text(key);
  std::shared_lock lock(mu_);
  if (metrics_) metrics_->MessagesBroadcast().Inc();
  uint64_t refused = 0;
  for (const auto& c : clients_) {
    if (!key.empty()) {
      std::lock_guard cl(c->mu);
      if (filter == Filter::kArea && c->subscribed && !c->area_ids.contains(key_text)) continue;
      if (filter == Filter::kL2 && !c->l2_network_id.empty() && c->l2_network_id != key) continue;
    }
    if (!c->Offer(msg, metrics_)) ++refused;
  }
  ReportDrops(refused);
}

// Text that is nested too deeply, is not JSON or does not convert to a log entry is neither stored
// nor forwarded. Valid lines enter the ring even when nobody is connected.
void Hub::HandleLog(std::string_view payload) {
  if (!JSONDepthWithin(payload)) return;
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) return;
  bus::LogEntry e;
  try {
    e = j.get<bus::LogEntry>();
  } catch (const std::exception&) {
    return;
  }
  log_buf_.Add(std::move(e));
  auto msg = std::make_shared<const std::string>(payload);
  std::shared_lock lock(mu_);
  for (const auto& c : clients_) {
    bool want;
    {
      std::lock_guard cl(c->mu);
      want = c->want_logs;
    }
    // Drops here count in the client's gap and in the metric, but not in the warning ReportDrops
    // logs.
    if (want && c->role == "admin") (void)c->Offer(msg, metrics_);
  }
}

// Logs at most about once a second and carries the rest over. With 5 drops at 0 s, 3 at 0.4 s and
// 1 at 1.2 s, it logs 5 and then 4.
void Hub::ReportDrops(uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(drop_warn_mu_);
  drop_accum_ += n;
  auto now = std::chrono::steady_clock::now();
  // The first warning needs its own flag: the steady clock's zero point is arbitrary, so the
  // default last_drop_warn_ says nothing about elapsed time.
  if (!warned_once_ || now - last_drop_warn_ > std::chrono::nanoseconds(999'999'999)) {
    log_.Warn("dropped messages for slow WebSocket clients (cumulative; clients were told to resync)",
              {logging::Int("count", drop_accum_)});
    drop_accum_ = 0;
    last_drop_warn_ = now;
    warned_once_ = true;
  }
}

// Erasing a client that is already gone does nothing, so repeated calls are harmless.
void Hub::Remove(const std::shared_ptr<Client>& c, bool count_gauge) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    clients_.erase(c);
    total = clients_.size();
  }
  if (count_gauge && metrics_) metrics_->ClientsConnected().Set(static_cast<double>(total));
}

// Collects the clients first and lets go of mu_ before taking each qmu. The count includes
// connections still in their handshake, which end as soon as OnAccept sees the flag.
size_t Hub::CloseUser(const std::string& user_id) {
  std::vector<std::shared_ptr<Client>> mine;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_)
      if (c->user_id == user_id) mine.push_back(c);
  }
  for (const auto& c : mine) {
    std::lock_guard lock(c->qmu);
    c->ended_by_hub = true;
    if (c->close) c->close();
  }
  if (!mine.empty())
    log_.Info("WebSocket connections of a changed account closed",
              {logging::String("user_id", user_id), logging::Int("count", mine.size())});
  return mine.size();
}

std::shared_ptr<Client> Hub::AddDetached(const std::string& user_id, const std::string& role) {
  auto c = std::make_shared<Client>();
  c->user_id = user_id;
  c->role = role;
  std::unique_lock lock(mu_);
  clients_.insert(c);
  return c;
}

// A request without an Origin header passes. Otherwise the origin's host and port must equal the
// Host header, ignoring case, or the whole origin must match a configured entry exactly.
bool Hub::OriginAllowed(const httpd::Request& req) const {
  if (!req.headers.Has("Origin")) return true;
  std::string_view origin = req.Header("Origin");
  std::string host = Host(origin);
  if (!host.empty() && httpd::EqualFold(host, req.Header("Host"))) return true;
  return std::find(opts_.allowed_origins.begin(), opts_.allowed_origins.end(), origin) != opts_.allowed_origins.end();
}

void Hub::HandleWebSocket(httpd::Request& req, httpd::Response& res, const std::string& user_id,
                          const std::string& role) {
  auto c = std::make_shared<Client>();
  c->user_id = user_id;
  c->role = role;
  {
    // Counting and inserting under one exclusive lock keeps two simultaneous requests from both
    // taking the last place. With a limit of 10, a user with 9 connections gets a tenth, and one
    // with 10 gets 503.
    std::unique_lock lock(mu_);
    size_t total = clients_.size();
    size_t mine = 0;
    for (const auto& o : clients_)
      if (o->user_id == user_id) ++mine;
    if (total >= static_cast<size_t>(max_clients_)) {
      lock.unlock();
      log_.Warn("WebSocket connection rejected: total limit reached",
                {logging::Int("total", total), logging::Int("max", max_clients_)});
      httpd::JSONError(res, 503, "too many WebSocket connections");
      return;
    }
    if (mine >= static_cast<size_t>(max_per_user_)) {
      lock.unlock();
      log_.Warn("WebSocket connection rejected: per-user limit reached",
                {logging::String("user_id", user_id), logging::Int("count", mine), logging::Int("max", max_per_user_)});
      httpd::JSONError(res, 503, "too many WebSocket connections for this user");
      return;
    }
    clients_.insert(c);
  }
  if (!OriginAllowed(req)) {
    // The place is already taken at this point, so each refusal from here on must give it back.
    Remove(c, false);
    log_.Error("failed to accept WebSocket", {logging::String("error", "request origin not allowed")});
    httpd::JSONError(res, 403, "websocket: request origin not allowed");
    return;
  }
  // A plain GET (no upgrade) is refused here, in the API's error form, before the
  // handshake would answer it in its own.
  if (!httpd::EqualFold(req.Header("Upgrade"), "websocket")) {
    Remove(c, false);
    httpd::JSONError(res, 400, "websocket: the client is not using the websocket protocol");
    return;
  }
  Hub* self = this;
  // The captured client stays registered until the listener runs this, and broadcasts already fill
  // its queue meanwhile.
  res.upgrade = [self, c](std::shared_ptr<httpd::UpgradeConn> up) {
    auto conn = std::make_shared<Conn>(self, c, std::move(up));
    conn->Accept();
  };
}

void Hub::HandleLogs(const httpd::Input& in, httpd::Response& res) {
  int64_t limit = 200;
  if (!in.Read(res, "limit", &limit)) return;
  auto page = log_buf_.Recent(limit, in.Text("level"), in.Text("service"), in.Text("search"));
  json logs = json::array();
  for (const auto& e : page.lines) logs.push_back(e);
  // total is the number of lines the ring holds: 3 matches among 1200 lines give 3 logs and a
  // total of 1200.
  json body{{"logs", std::move(logs)}, {"total", page.count}};
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = body.dump() + "\n";
}

}  // namespace lantix::api::wshub
