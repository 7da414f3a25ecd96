#include "internal/api/httpd/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/api/httpd/admission.h"
#include "internal/api/httpd/body_reader.h"
#include "internal/api/httpd/credential_check.h"
#include "internal/api/httpd/upgrade.h"
#include "internal/base/accept_pause.h"
#include "internal/base/charge_thread.h"
#include "internal/base/work_pool.h"
#include "internal/metrics/metrics.h"

namespace lantix::api::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

class Session;

// The connections each peer address holds. A connection's place is a shared object
// that gives itself back when the last holder lets go (the session, or the websocket
// the session handed the socket to); it keeps the count alive, so a connection may
// outlive the listener.
class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
 public:
  // The place of one more connection from `addr`; null when `addr` already holds `limit`.
  std::shared_ptr<void> Take(const std::string& addr, int limit) {
    {
      std::lock_guard lock(mu_);
      int& n = held_[addr];
      if (n >= limit) return nullptr;
      ++n;
    }
    return std::make_shared<Place>(shared_from_this(), addr);
  }

 private:
  struct Place {
    Place(std::shared_ptr<AddressCounts> c, std::string a) : counts(std::move(c)), addr(std::move(a)) {}
    ~Place() { counts->Give(addr); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::shared_ptr<AddressCounts> counts;
    std::string addr;
  };

  void Give(const std::string& addr) {
    std::lock_guard lock(mu_);
    auto it = held_.find(addr);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, int> held_;
};

// The connections of every address together: a connection's place gives itself back
// when its last holder lets go, as an address's place does.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  std::shared_ptr<void> Take() {
    open_.fetch_add(1);
    auto self = shared_from_this();
    return std::shared_ptr<void>(new char(0), [self](void* p) {
      delete static_cast<char*>(p);
      self->open_.fetch_sub(1);
    });
  }
  int Open() const { return open_.load(); }

 private:
  std::atomic<int> open_{0};
};

// What one connection holds of the listener's bounds.
struct ConnectionPlaces {
  std::shared_ptr<void> address, total;
};

struct Server::Impl {
  // The connections without a complete request (idle, reading a header or a body),
  // the one that has held its place so longest first: at the bound the first of them
  // that may be taken is closed to make room. Before the I/O context, whose end ends
  // the sessions that take themselves off the list.
  std::mutex idle_mu;
  std::list<std::weak_ptr<Session>> idle;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  AcceptShortage shortage;
  std::shared_ptr<AddressCounts> per_address = std::make_shared<AddressCounts>();
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  int max_connections = 0;
  Handler handler;
  ServerOptions opts;
  // The lane of sign-in, the line of health, version and the API document, and the pool
  // of everything else (its kinds in the order of PoolKind).
  std::unique_ptr<WorkerPool> lane;
  std::unique_ptr<WorkerPool> open;
  std::unique_ptr<WorkerPool> pool;
  // Looks at the memory heavy work has taken, while the allocator counts it.
  std::jthread sampler;
  // The parent of every request's context: cancelled when shutdown gives up waiting.
  Context root = Context::Background();
  std::function<void()> cancel_root;
  // Bytes of whole answers handed to connections and not yet written, and bytes of
  // request bodies read and not yet answered: each within its budget, and each caller
  // within its part of it.
  std::unique_ptr<ByteBudget> unsent;
  std::unique_ptr<ByteBudget> bodies;
  std::vector<std::thread> io_threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> closing{false};
  std::atomic<int> inflight{0};
  std::mutex mu;
  std::condition_variable idle_cv;
  std::list<std::weak_ptr<Session>> sessions;
  bool started = false, stopped = false;

  void Accept();
  // True when the connection is kept to be served; false when it is closed at once.
  bool Admit(tcp::socket socket);
  // Closes the connection that has held its place longest without a complete request,
  // of those that may be taken: true when one was found.
  bool TakeLongestUnserved();
  // Past nine tenths of the bound of connections: the deadlines of what makes no
  // progress (waiting for a request, reading a header, a body below the floor) are
  // shorter, so that places held without a request come free sooner.
  bool Crowded() const {
    return max_connections > 0 && static_cast<int64_t>(connections->Open()) * 10 >= int64_t{max_connections} * 9;
  }
  WorkerPool* PoolFor(WorkKind k) const {
    return k == WorkKind::kLane ? lane.get() : k == WorkKind::kOpen ? open.get() : pool.get();
  }
};

namespace {

std::string ToString(beast::string_view s) { return std::string(s.data(), s.size()); }

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// How often a request in flight looks whether its client is still there.
constexpr auto kPeerWatch = std::chrono::milliseconds(250);
// Answers this small are always sent: the budget of unsent bytes is for the large.
constexpr int64_t kAlwaysSent = 64 * 1024;
// What a refusal for want of room tells the client to wait, in seconds.
constexpr std::string_view kRetryAfter = "2";

// The line of a request in its pool (Server::Impl::PoolFor): in the shared pool,
// ordinary requests that may write have a line of their own within the store share.
size_t PoolKind(WorkKind k, bool reads_only = true) {
  switch (k) {
    case WorkKind::kStream: return 1;
    case WorkKind::kHeavy: return 2;
    case WorkKind::kStore: return reads_only ? 0 : 3;
    default: return 0;
  }
}

// Bytes of pipelined requests a watched connection reads and keeps while it looks
// whether its client is still there; past them what more arrives is dropped (the
// connection then ends after its answer) and the looking goes on.
constexpr size_t kKeptPipelined = 256 * 1024;

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv)
      : stream_(std::move(socket)), executor_(stream_.get_executor()), srv_(srv), watch_(executor_),
        body_(srv->bodies.get(), srv->opts.body_min_rate, [srv] { return srv->Crowded(); }) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
  }

  ~Session() {
    GiveUnsent();
    body_.Give();
    std::lock_guard lock(srv_->idle_mu);
    if (idle_at_) srv_->idle.erase(*idle_at_);
  }

  void Start(std::shared_ptr<void> held) {
    held_ = std::move(held);
    WaitForRequest(HeaderTimeout());
  }

  // Whether the connection's place may be taken for a new connection: it waits for a
  // request or is reading one's header, or its body arrives slower than the floor, on
  // average since it began. Read from the accepting thread, under the list's lock.
  bool Takeable(std::chrono::steady_clock::time_point now) const {
    switch (phase_.load()) {
      case kWaiting:
      case kHeader: return true;
      case kBody: return body_.BelowFloor(now);
      default: return false;
    }
  }

  // Closes the connection if it still may be taken when its turn comes; the caller
  // took it off the list already (under the list's lock).
  void EvictIfUnserved() {
    idle_at_.reset();
    asio::post(executor_, [self = shared_from_this()] {
      if (!self->upgraded_ && self->Takeable(std::chrono::steady_clock::now())) self->Close();
    });
  }
  friend struct Server::Impl;

  // Closes the connection at once (after the I/O threads have stopped).
  void CloseNow() { Close(); }

  // Closes the connection when it is between requests (called at shutdown).
  void CloseIfIdle() {
    asio::post(executor_, [self = shared_from_this()] {
      if (!self->busy_ && !self->upgraded_) self->Close();
    });
  }

 private:
  // Between kept-alive requests; near the bound of connections an idle one waits a
  // quarter as long.
  void WaitForNext() {
    auto t = srv_->opts.idle_timeout;
    WaitForRequest(srv_->Crowded() ? t / kCrowdedDivisor : t);
  }

  // Waits, at most `idle`, for the first byte of a request. From now until the request
  // is whole the connection holds its place without one: the first to be taken when
  // the listener needs room, unless it sends its body at the floor's rate.
  void WaitForRequest(std::chrono::milliseconds idle) {
    MarkUnserved(true);
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    phase_ = kWaiting;
    stream_.expires_after(idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  // On or off the listener's list of connections without a complete request; off it
  // the connection is never taken.
  void MarkUnserved(bool unserved) {
    if (!unserved) phase_ = kBusy;
    std::lock_guard lock(srv_->idle_mu);
    if (unserved && !idle_at_) {
      idle_at_ = srv_->idle.insert(srv_->idle.end(), weak_from_this());
    } else if (!unserved && idle_at_) {
      srv_->idle.erase(*idle_at_);
      idle_at_.reset();
    }
  }

  // The deadline of a connection waiting for a request or reading its header: shorter
  // when the listener is crowded (a body's is BodyReader's).
  std::chrono::milliseconds HeaderTimeout() const {
    auto t = srv_->opts.read_header_timeout;
    return srv_->Crowded() ? t / kCrowdedDivisor : t;
  }

  void ReadHeader() {
    if (srv_->closing) {
      Close();
      return;
    }
    parser_.emplace();
    continued_ = false;
    parser_->header_limit(64 * 1024);
    // The limit depends on the path, known only once the header is read; until then
    // a large Content-Length must not fail the header itself. (An empty optional would
    // refuse every body: Boost 1.74 compares the length with it as "greater".)
    parser_->body_limit(kNoLimit);
    start_ = std::chrono::steady_clock::now();
    phase_ = kHeader;
    body_.Reset();
    stream_.expires_after(HeaderTimeout());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        Close();
      } else {
        WriteBadRequest(ec);
      }
      return;
    }
    // Until its body is read (or it is answered) the request is not taken for room:
    // its credential may be checked on a worker.
    phase_ = kBusy;
    busy_ = true;
    srv_->inflight++;
    pending_ = HeaderRequest();
    {
      auto& hm = parser_->get();
      hdr_keep_alive_ = hm.keep_alive();
      head_ = hm.method() == bhttp::verb::head;
      version_ = hm.version();
    }
    // The route is judged on the header alone (its rate limiter, whether it needs a
    // body at all, how much of one), so that nothing of a body is held for a
    // request that will be refused, and no more than the route takes is read.
    Admission admission = srv_->opts.admit ? srv_->opts.admit(*pending_) : Admission{};
    if (admission.precheck && admission.read_body && !parser_->is_done()) {
      PreCheck(std::move(admission));
      return;
    }
    ReadBody(std::move(admission));
  }

  // Runs the admission's pre-check (a credential lookup may block) on a worker with the
  // header alone, as a request of its caller (CredentialCheck): the body is read only
  // when it lets the request go on; its answer is written with the body left unread.
  void PreCheck(Admission admission) {
    auto self = shared_from_this();
    // A lookup of the store: the check waits in the line of the reads of its route's
    // pool (the lane's own where it has one), whatever the route's kind, so that a
    // refusal costs nothing of a heavy route's budget.
    const bool lane = admission.kind == WorkKind::kLane;
    WorkerPool* pool = lane ? srv_->lane.get() : srv_->pool.get();
    // The check is the request's work: it ends when its client leaves, as the request's
    // does, and leaves its line then if it still waits there.
    read_at_ = std::chrono::steady_clock::now();
    write_limit_ = read_at_ + srv_->opts.write_timeout;
    peer_gone_ = false;
    auto [checked, cancel] = Context::WithCancel(pending_->ctx);
    pending_->ctx = checked;
    cancel_ = std::move(cancel);
    auto done = [self, admission](std::shared_ptr<Response> res) {
      asio::post(self->executor_, [self, res, admission]() mutable {
        self->Unwatch();
        if (self->peer_gone_) {
          self->pending_.reset();
          return self->Abandon();
        }
        if (!res->Written()) {
          // The account its credential names, from now on (its body, its worker).
          if (!self->pending_->caller.empty()) admission.caller = self->pending_->caller;
          return self->ReadBody(std::move(admission));
        }
        self->pending_.reset();
        self->body_skipped_ = true;
        self->keep_alive_ = false;
        self->read_at_ = std::chrono::steady_clock::now();
        self->Write(*res);
      });
    };
    // Its place taken by a newcomer of another caller in a full line: told as the
    // caller's excess.
    auto displaced = [weak = weak_from_this()] {
      if (auto s = weak.lock()) asio::post(s->executor_, [s] { s->RefusePending(true); });
    };
    WorkerPool::Refusal why = WorkerPool::Refusal::kNone;
    // In the shared pool, as its caller's with the short lock wait under pressure; the
    // lane keeps its own order.
    std::shared_ptr<WorkerPool::Job> queued = CredentialCheck::Submit(
        *pool, lane ? 0 : PoolKind(WorkKind::kStore), lane ? std::string() : admission.caller, !lane, admission,
        pending_, [self] { return self->peer_gone_.load(); }, std::move(done),
        lane ? std::function<void()>() : std::function<void()>(displaced), &why);
    if (!queued) {
      RefusePending(why == WorkerPool::Refusal::kCaller);
      return;
    }
    queued_ = queued;
    queued_in_ = pool;
    // The body is still to come: what the client sends meanwhile is kept, never dropped.
    Watch(false);
    // As any request of the shared pool, it waits at most queue_wait for a worker.
    if (!lane && srv_->opts.queue_wait.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(executor_, srv_->opts.queue_wait);
      timer->async_wait([weak = weak_from_this(), timer, pool, job = std::weak_ptr<WorkerPool::Job>(queued)](
                            beast::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        auto waiting = job.lock();
        if (self && waiting && pool->Withdraw(waiting)) self->RefusePending(false);
      });
    }
  }

  // Refuses a request whose credential check never ran: 429 as its caller's excess,
  // else 503; its body stays unread.
  void RefusePending(bool callers) {
    Unwatch();
    pending_.reset();
    body_skipped_ = true;
    read_at_ = std::chrono::steady_clock::now();
    callers ? RefuseCaller() : Refuse();
  }

  void ReadBody(Admission admission) {
    admission_ = admission;
    if (!admission.read_body) {
      // Any body stays unread; the connection cannot be reused after it.
      if (!parser_->is_done()) body_skipped_ = true;
      Dispatch();
      return;
    }
    int64_t limit = admission.body_limit;
    if (limit > 0) {
      parser_->body_limit(static_cast<std::uint64_t>(limit));
      auto length = parser_->content_length();
      if (length && *length > static_cast<std::uint64_t>(limit)) {
        // Not read at all: the request goes on with its body refused, and the
        // connection ends after the answer.
        too_large_ = true;
        Dispatch();
        return;
      }
    } else {
      parser_->body_limit(kNoLimit);
    }
    const bool spool = !admission.spool_dir.empty();
    // A heavy or streamed route that writes its body to disk as it arrives (a restore)
    // takes its worker first, which waits while the body is read: the disk, not
    // memory, holds the body, and a refusal for want of a worker costs no upload. Any
    // other body is read here, on the I/O side, and the request takes its worker only
    // once the body is in.
    if ((admission.kind == WorkKind::kHeavy || admission.kind == WorkKind::kStream) && spool && !parser_->is_done() &&
        !body_wait_) {
      AdmitUpload();
      return;
    }
    if (!parser_->is_done() && !spool && !body_.Checked()) {
      // The body's room beside the bodies in flight, and beside its caller's: past its
      // caller's part it is that caller's own refusal; the others' bodies are still read.
      std::optional<std::uint64_t> length;
      if (auto declared = parser_->content_length()) length = *declared;
      const ByteBudget::Verdict v = body_.Admit(admission.caller, length);
      if (v != ByteBudget::Verdict::kFits) {
        RefuseUnread(v == ByteBudget::Verdict::kCallerFull);
        return;
      }
    }
    // A client that waits to be told to send its body is told so only now, once the
    // request is admitted and its body has room: a refusal before this point costs it
    // no upload.
    if (!parser_->is_done() && !continued_ && ExpectsContinue()) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_->opts.stall_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), admission](beast::error_code ec, size_t) {
                          if (ec) return self->BodyFailed();
                          self->ReadBody(admission);
                        });
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    // From here the body is read under the deadline and the floor of its rate; near the
    // bound of connections a body slower than the floor has a shorter deadline.
    body_.Begin(start_ + srv_->opts.read_timeout, start_ + srv_->opts.read_timeout / kCrowdedDivisor);
    phase_ = kBody;
    if (spool) {
      SpoolBody(admission.spool_dir, limit);
      return;
    }
    // A body without a length (chunked) stops being read as soon as it passes the
    // limit: the parser fails there, before the rest arrives.
    auto self = shared_from_this();
    body_.ReadSome(stream_, buffer_, *parser_, true, self, [self](beast::error_code rec) {
      if (rec == bhttp::error::body_limit) {
        self->too_large_ = true;
      } else if (rec == asio::error::no_buffer_space) {
        // The bodies in flight (or its caller's) passed their budget while this one was
        // read.
        self->parser_->get().body() = std::string();
        self->body_.Give();
        self->RefuseUnread(self->body_.Refused() == ByteBudget::Verdict::kCallerFull);
        return;
      } else if (rec) {
        self->BodyFailed();
        return;
      }
      self->Dispatch();
    });
  }

  bool ExpectsContinue() {
    const auto& h = parser_->get();
    auto it = h.find(bhttp::field::expect);
    return version_ >= 11 && it != h.end() && beast::iequals(it->value(), "100-continue");
  }

  // The connection failed while its body was read (or its body came too slowly): the
  // request ends without answer.
  void BodyFailed() {
    MarkUnserved(false);
    body_.Give();
    srv_->inflight--;
    busy_ = false;
    pending_.reset();
    if (auto w = std::move(body_wait_)) {
      std::lock_guard lock(w->mu);
      w->ended = true;
      w->cv.notify_all();
    }
    account_.reset();
    NotifyIdle();
    Close();
  }

  // A heavy request whose body goes to disk (a restore) takes its place in its kind and
  // in the heavy budget before any of the body is read: a refusal costs no upload. The
  // worker that takes it waits while the connection reads the body, then runs it.
  void AdmitUpload() {
    auto self = shared_from_this();
    auto wait = std::make_shared<BodyWait>();
    body_wait_ = wait;
    const WorkKind kind = admission_.kind;
    if (kind == WorkKind::kHeavy) account_ = NewAccount();
    auto job = [self, wait] {
      asio::post(self->executor_, [self] { self->ReadBody(self->admission_); });
      std::shared_ptr<Request> req;
      {
        std::unique_lock lock(wait->mu);
        while (!wait->ended) {
          wait->cv.wait_for(lock, std::chrono::milliseconds(200));
          if (self->srv_->io.stopped()) return;
        }
        req = std::move(wait->req);
      }
      if (req) self->Run(req);
    };
    std::shared_ptr<WorkerPool::Job> queued =
        srv_->pool->TrySubmit(PoolKind(kind, false), std::move(job), account_);
    if (!queued) {
      RefuseUnread();
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor_, srv_->opts.heavy_wait);
    timer->async_wait([self, timer, queued](beast::error_code ec) {
      if (ec) return;
      if (self->srv_->pool->Withdraw(queued)) self->RefuseUnread();
    });
  }

  // Refuses a request whose body is still unread: the connection ends after the answer.
  // `callers`: its caller holds its part already (429), else the room is everyone's (503).
  void RefuseUnread(bool callers = false) {
    pending_.reset();
    body_wait_.reset();
    account_.reset();
    body_skipped_ = true;
    read_at_ = std::chrono::steady_clock::now();
    callers ? RefuseCaller() : Refuse();
  }

  // The account of a request of the shared pool: heavy work reserves its estimate at
  // least, the others what they take.
  std::shared_ptr<HeavyAccount> NewAccount(std::optional<int64_t> estimate = std::nullopt) {
    static std::atomic<uint64_t> order{0};
    return std::make_shared<HeavyAccount>(estimate ? *estimate : std::max<int64_t>(1, srv_->opts.heavy_estimate),
                                          ++order);
  }

  // Reads the body into a new file of `dir` as it arrives: memory holds one read
  // buffer whatever the size, and the limit is enforced by the parser as the bytes
  // pass.
  void SpoolBody(const std::string& dir, int64_t limit) {
    std::string path, why;
    const bool made = BodyReader::MakeSpoolFile(dir, path, why);
    beast::error_code ec;
    if (made) {
      file_parser_.emplace(std::move(*parser_));
      file_parser_->body_limit(limit > 0 ? static_cast<std::uint64_t>(limit) : kNoLimit);
      file_parser_->get().body().open(path.c_str(), beast::file_mode::write, ec);
    }
    if (!made || ec) {
      if (made) {
        why = ec.message();
        ::unlink(path.c_str());
      }
      pending_->body_spool_error = "spool request body: " + why;
      // The body stays unread; the connection ends after the answer.
      body_skipped_ = true;
      file_parser_.reset();
      Dispatch();
      return;
    }
    spool_path_ = path;
    auto self = shared_from_this();
    body_.ReadSome(stream_, buffer_, *file_parser_, false, self, [self](beast::error_code rec) {
      self->file_parser_->get().body().close();
      if (rec == bhttp::error::body_limit) {
        ::unlink(self->spool_path_.c_str());
        self->too_large_ = true;
      } else if (rec == boost::system::errc::no_space_on_device || rec == boost::system::errc::file_too_large) {
        // The disk, not the client, failed: the handler answers; the rest stays unread.
        ::unlink(self->spool_path_.c_str());
        self->pending_->body_spool_error = "spool request body: " + rec.message();
        self->body_skipped_ = true;
      } else if (rec) {
        ::unlink(self->spool_path_.c_str());
        self->file_parser_.reset();
        self->BodyFailed();
        return;
      } else {
        struct stat st {};
        int64_t size = ::stat(self->spool_path_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        self->pending_->body_file = std::make_shared<SpooledBody>(self->spool_path_, size);
        self->hdr_keep_alive_ = self->file_parser_->get().keep_alive();
      }
      self->file_parser_.reset();
      self->spooled_ = true;
      self->Dispatch();
    });
  }

  // The request as far as its header tells it.
  std::shared_ptr<Request> HeaderRequest() {
    auto req = std::make_shared<Request>();
    auto& m = parser_->get();
    req->method = ToString(m.method_string());
    req->target = ToString(m.target());
    size_t q = req->target.find('?');
    req->raw_path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    req->path = Unescape(req->raw_path);
    for (const auto& f : m) req->headers.Add(ToString(f.name_string()), ToString(f.value()));
    req->remote_addr = remote_;
    return req;
  }

  void Dispatch() {
    // The request is whole: its connection's place is no longer taken for room.
    MarkUnserved(false);
    std::shared_ptr<Request> req = std::move(pending_);
    bool spooled = spooled_;
    spooled_ = false;
    if (too_large_) {
      req->body_too_large = true;
    } else if (!body_skipped_ && !spooled) {
      auto& m = parser_->get();
      req->body = std::move(m.body());
      hdr_keep_alive_ = m.keep_alive();
    }
    keep_alive_ = hdr_keep_alive_ && !too_large_ && !body_skipped_ && !dropped_;
    read_at_ = std::chrono::steady_clock::now();
    peer_gone_ = false;
    WorkKind kind = admission_.kind;
    // Every request of the shared pool is charged for what it takes: heavy work from
    // its estimate, the others from what they take.
    if (!account_ && kind == WorkKind::kHeavy) account_ = NewAccount();
    if (!account_ && (kind == WorkKind::kStore || kind == WorkKind::kStream)) account_ = NewAccount(0);
    req->ctx = RequestContext(req->ctx);
    if (account_) {
      account_->SetCancel(cancel_);
      req->ctx = WithThreadCharger(req->ctx, account_);
    }
    auto self = shared_from_this();
    if (auto w = std::move(body_wait_)) {
      // Admitted before its body was read: its worker waits for it.
      {
        std::lock_guard lock(w->mu);
        w->req = req;
        w->ended = true;
        w->cv.notify_all();
      }
      Watch(true);
      return;
    }
    WorkerPool* pool = srv_->PoolFor(kind);
    const bool shared = kind != WorkKind::kLane && kind != WorkKind::kOpen;
    size_t line = shared ? PoolKind(kind, admission_.reads_only) : 0;
    WorkerPool::Refusal why = WorkerPool::Refusal::kNone;
    // Its place in a full line taken by a newcomer of another caller: told as its
    // caller's excess.
    auto displaced = [weak = weak_from_this()] {
      if (auto s = weak.lock())
        asio::post(s->executor_, [s] {
          s->Unwatch();
          s->RefuseCaller();
        });
    };
    std::shared_ptr<WorkerPool::Job> queued =
        pool->TrySubmit(line, [self, req] { self->Run(req); }, shared ? account_ : nullptr,
                        shared ? admission_.caller : std::string(), static_cast<bool>(admission_.shorten_lock_wait),
                        &why, shared ? std::function<void()>(displaced) : nullptr);
    queued_ = queued;
    queued_in_ = pool;
    if (!queued) {
      // This kind's line, or this caller's, is full: the others are still served.
      account_.reset();
      if (why == WorkerPool::Refusal::kCaller) return RefuseCaller();
      Refuse();
      return;
    }
    Watch(true);
    // Heavy work waits for room in the budget only briefly, the others in their line
    // at most queue_wait; then it is refused, so that its client retries instead of
    // holding a connection in a long line.
    std::chrono::milliseconds wait = kind == WorkKind::kHeavy ? srv_->opts.heavy_wait
                                     : shared                 ? srv_->opts.queue_wait
                                                              : std::chrono::milliseconds(0);
    if (wait.count() > 0) {
      // Held weakly: a request that ran lets its connection go (and its place in the
      // address's count) at once, not when its wait would have ended; one still in
      // its line is held by the line.
      auto timer = std::make_shared<asio::steady_timer>(executor_, wait);
      timer->async_wait([weak = weak_from_this(), timer, job = std::weak_ptr<WorkerPool::Job>(queued)](
                            beast::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        auto waiting = job.lock();
        if (self && waiting && self->srv_->pool->Withdraw(waiting)) self->Refuse();
      });
    }
  }

  // Runs the request on the worker that took it.
  void Run(const std::shared_ptr<Request>& req) {
    auto self = shared_from_this();
    // A client that left while its request waited gets no work done for it.
    if (peer_gone_) {
      asio::post(executor_, [self] { self->Abandon(); });
      return;
    }
    auto res = std::make_shared<Response>();
    {
      // What this thread takes for the request is charged to it.
      ChargeThread charge(req->ctx);
      if (admission_.shorten_lock_wait && WorkerPool::ShortLockWait()) admission_.shorten_lock_wait(*req);
      try {
        srv_->handler(*req, *res);
      } catch (...) {
        *res = Response();
        JSONError(*res, 500, "internal server error");
      }
      // Ended for want of memory: what the handler made of its cancelled context is
      // told as AnswerTripped says.
      if (account_ && account_->Tripped()) AnswerTripped(account_->Why(), admission_.reads_only, *res);
      if (res->stream && !res->upgrade) {
        StreamFromWorker(*res);
        return;
      }
    }
    asio::post(executor_, [self, res] {
      self->account_.reset();
      if (res->upgrade && !res->Written()) {
        self->Upgrade(std::move(res->upgrade));
      } else {
        self->Write(*res);
      }
    });
  }

  // The request's context: a child of what the admission gave it (the values the
  // chain reads), cancelled when the client goes away, the response's write limit
  // passes or the listener's own context ends, and ending at the route's deadline.
  Context RequestContext(const Context& admitted) {
    auto limit = read_at_ + srv_->opts.write_timeout;
    auto deadline = limit;
    if (admission_.deadline.count() > 0) deadline = std::min(deadline, read_at_ + admission_.deadline);
    auto [timed, cancel_timed] = Context::WithDeadline(admitted, deadline);
    auto [ctx, cancel] = Context::WithCancel(timed);
    // Kept for the request's life: cancelling is the watch's way to end it.
    cancel_timed_ = std::move(cancel_timed);
    cancel_ = std::move(cancel);
    root_link_.emplace(srv_->root.StopToken(), cancel_);
    write_limit_ = limit;
    return ctx;
  }

  // Looks, while the request is in flight, whether its client closed the connection
  // or the write limit passed; either cancels the request's context. No read of the
  // listener's is outstanding meanwhile, so what the client sent since (a pipelined
  // next request) is read into the connection's buffer and kept for the next read:
  // the end of the stream behind it is seen too. `may_drop`: the request's body has
  // been read, so bytes past what is kept may be dropped (the connection then ends
  // after the answer) to go on looking.
  void Watch(bool may_drop) {
    may_drop_ = may_drop;
    watching_ = true;
    ++watch_round_;
    ArmWatch();
  }
  void ArmWatch() {
    watch_.expires_after(kPeerWatch);
    watch_.async_wait([self = shared_from_this(), round = watch_round_](beast::error_code ec) {
      if (ec || !self->watching_ || round != self->watch_round_) return;
      bool late = std::chrono::steady_clock::now() >= self->write_limit_;
      if (late || self->PeerGone()) {
        if (!late) self->peer_gone_ = true;
        if (self->cancel_) self->cancel_();
        // Still in its line: it leaves the line at once instead of when a worker
        // would have taken it.
        if (!late && self->queued_in_->Withdraw(self->queued_)) self->Abandon();
        return;
      }
      self->ArmWatch();
    });
  }
  void Unwatch() {
    queued_.reset();
    watching_ = false;
    ++watch_round_;
    watch_.cancel();
    root_link_.reset();
    cancel_ = nullptr;
    cancel_timed_ = nullptr;
  }
  // True at the end of the stream (a half-closed client counts as gone: it sends no
  // more, and an HTTP client that stops sending wants no answer kept alive) or a
  // reset. Past kKeptPipelined bytes kept, what more arrives is dropped, at most that
  // much a look, and the connection will end after its answer; before the body is
  // read nothing is dropped and the client counts as there.
  bool PeerGone() {
    if (!stream_.socket().is_open()) return true;
    const int fd = stream_.socket().native_handle();
    size_t dropped = 0;
    std::array<char, 16384> scrap;
    while (true) {
      ssize_t n;
      if (buffer_.size() < kKeptPipelined) {
        auto room = buffer_.prepare(std::min<size_t>(16384, kKeptPipelined - buffer_.size()));
        n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
          buffer_.commit(static_cast<size_t>(n));
          continue;
        }
      } else {
        if (!may_drop_ || dropped >= kKeptPipelined) return false;
        n = ::recv(fd, scrap.data(), scrap.size(), MSG_DONTWAIT);
        if (n > 0) {
          dropped += static_cast<size_t>(n);
          // What was kept is no longer a whole stream of requests.
          dropped_ = true;
          continue;
        }
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // The request ends without an answer: its client is gone.
  void Abandon() {
    Unwatch();
    account_.reset();
    body_.Give();
    srv_->inflight--;
    busy_ = false;
    NotifyIdle();
    Close();
  }

  void Refuse() {
    account_.reset();
    Response res;
    JSONError(res, 503, "server busy, please try again later");
    res.headers.Set("Retry-After", std::string(kRetryAfter));
    keep_alive_ = false;
    Write(res);
  }

  // The caller's own line is full: it is told to slow down, the others are served.
  void RefuseCaller() {
    account_.reset();
    Response res;
    JSONError(res, 429, "too many requests at once from this caller, please try again later");
    res.headers.Set("Retry-After", std::string(kRetryAfter));
    keep_alive_ = false;
    Write(res);
  }

  // When the write of an answer must have ended: the response's limit, counted from
  // when the request was read, but at least one no-progress span from now, so that an
  // answer made late (a timed-out request's) still reaches a reading client.
  std::chrono::steady_clock::time_point WriteUntil() const {
    auto floor = std::chrono::steady_clock::now() + std::min(srv_->opts.stall_timeout, srv_->opts.write_timeout);
    return std::max(read_at_ + srv_->opts.write_timeout, floor);
  }
  // The expiry of the next write: a write that makes no progress for the stall
  // timeout ends the connection, as does the write limit.
  std::chrono::steady_clock::time_point NextWriteExpiry() const {
    return std::min(std::chrono::steady_clock::now() + srv_->opts.stall_timeout, write_until_);
  }

  void Write(Response& r) {
    MarkUnserved(false);
    Unwatch();
    if (r.shared_body) {
      WriteShared(r);
      return;
    }
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(r.Status()));
    for (const auto& l : r.headers.Lines()) res_.insert(l.name, l.value);
    // Moved, not copied: a large answer waiting for a slow reader is held once.
    res_.body() = std::move(r.body);
    res_.keep_alive(keep_alive_ && !dropped_ && !srv_->closing);
    res_.prepare_payload();
    if (head_) res_.body().clear();
    if (const ByteBudget::Verdict v = HoldUnsent(static_cast<int64_t>(res_.body().size()));
        v != ByteBudget::Verdict::kFits) {
      // No room for one more answer waiting to be read (or its caller holds its part
      // already): this one is given back and the client told to come again.
      res_ = {};
      v == ByteBudget::Verdict::kCallerFull ? RefuseCaller() : Refuse();
      return;
    }
    write_until_ = WriteUntil();
    ser_.emplace(res_);
    WriteSome();
  }

  // An answer whose body is held once for every request (the API document): written
  // from where it is, counting in no connection's unsent bytes.
  void WriteShared(Response& r) {
    shared_body_ = std::move(r.shared_body);
    shared_res_ = {};
    shared_res_.version(version_);
    shared_res_.result(static_cast<unsigned>(r.Status()));
    for (const auto& l : r.headers.Lines()) shared_res_.insert(l.name, l.value);
    shared_res_.keep_alive(keep_alive_ && !dropped_ && !srv_->closing);
    shared_res_.content_length(shared_body_->size());
    if (!head_) shared_res_.body() = bhttp::span_body<const char>::value_type(shared_body_->data(), shared_body_->size());
    write_until_ = WriteUntil();
    shared_ser_.emplace(shared_res_);
    WriteSomeShared();
  }

  void WriteSomeShared() {
    stream_.expires_at(NextWriteExpiry());
    bhttp::async_write_some(stream_, *shared_ser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && !self->shared_ser_->is_done()) {
        self->WriteSomeShared();
        return;
      }
      self->Written(ec);
    });
  }

  void WriteSome() {
    stream_.expires_at(NextWriteExpiry());
    bhttp::async_write_some(stream_, *ser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && !self->ser_->is_done()) {
        self->WriteSome();
        return;
      }
      self->Written(ec);
    });
  }

  void Written(beast::error_code ec) {
    bool keep = shared_ser_ ? shared_res_.keep_alive() : res_.keep_alive();
    ser_.reset();
    res_ = {};
    shared_ser_.reset();
    shared_res_ = {};
    shared_body_.reset();
    account_.reset();
    GiveUnsent();
    body_.Give();
    srv_->inflight--;
    busy_ = false;
    too_large_ = false;
    body_skipped_ = false;
    NotifyIdle();
    if (ec) {
      Close();
      return;
    }
    if (!keep) {
      LingerClose();
      return;
    }
    WaitForNext();
  }

  // Counts an answer of `n` bytes among those not yet written, within the budget and
  // its caller's part of it: one answer goes out whatever its size when no other is
  // held (of everyone, of its caller), as one heavy request runs whatever its
  // estimate: an answer larger than the budget is slow to make room for, never
  // refused for good.
  ByteBudget::Verdict HoldUnsent(int64_t n) {
    if (n <= kAlwaysSent || !srv_->unsent) return ByteBudget::Verdict::kFits;
    const ByteBudget::Verdict v = srv_->unsent->Take(admission_.caller, n);
    if (v == ByteBudget::Verdict::kFits) {
      unsent_ = n;
      unsent_caller_ = admission_.caller;
    }
    return v;
  }
  void GiveUnsent() {
    if (unsent_ > 0) srv_->unsent->Give(unsent_caller_, unsent_);
    unsent_ = 0;
  }

  // What the worker waits for while the I/O thread writes: the completion of one
  // write, or the end of the I/O threads (shutdown), which completes nothing.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
  };
  bool AwaitIO(const std::shared_ptr<Wait>& w) {
    std::unique_lock lock(w->mu);
    while (!w->done) {
      if (w->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return w->done; })) break;
      if (srv_->io.stopped()) return false;
    }
    return !w->ec;
  }
  static void Complete(const std::shared_ptr<Wait>& w, beast::error_code ec) {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->ec = ec;
    w->cv.notify_all();
  }

  // Writes all of `buffers` in as many writes as the client takes, each within the
  // no-progress span and all within the write limit; on the I/O thread.
  template <class Buffers>
  void WriteAll(const Buffers& buffers, std::shared_ptr<Wait> w) {
    WriteRest(std::make_shared<beast::buffers_suffix<Buffers>>(buffers), std::move(w));
  }
  template <class Buffers>
  void WriteRest(std::shared_ptr<beast::buffers_suffix<Buffers>> rest, std::shared_ptr<Wait> w) {
    stream_.expires_at(NextWriteExpiry());
    stream_.async_write_some(*rest, [self = shared_from_this(), rest, w](beast::error_code ec, size_t n) {
      rest->consume(n);
      if (ec || beast::buffer_bytes(*rest) == 0) {
        Complete(w, ec);
        return;
      }
      self->WriteRest(rest, w);
    });
  }

  // Writes each buffer the streamer gives as one chunk (HTTP/1.0: as it is, and the
  // connection ends the body), waiting for each write before taking the next, so
  // that a slow client slows the producer instead of filling memory. A client that
  // takes nothing for the no-progress span ends the stream and frees the worker.
  class ChunkWriter : public BodyWriter {
   public:
    ChunkWriter(Session& s, bool chunked) : s_(s), chunked_(chunked) {}
    bool Write(std::string_view data) override {
      if (failed_) return false;
      if (data.empty()) return true;
      auto started = std::chrono::steady_clock::now();
      auto w = std::make_shared<Wait>();
      asio::post(s_.executor_, [this, w, data] {
        if (chunked_) {
          s_.WriteAll(bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), w);
        } else {
          s_.WriteAll(asio::const_buffer(data.data(), data.size()), w);
        }
      });
      if (!s_.AwaitIO(w)) failed_ = true;
      if (!failed_) TooSlow(data.size(), std::chrono::steady_clock::now() - started);
      return !failed_;
    }
    // A client that takes less than the floor of bytes a second, over a whole stall
    // span of waiting for it, ends the stream: a trickling reader gives its worker
    // back. Only the time spent waiting for the client counts, not the producer's.
    void TooSlow(size_t n, std::chrono::steady_clock::duration waited) {
      const int64_t floor = s_.srv_->opts.stream_min_rate;
      if (floor <= 0) return;
      span_bytes_ += static_cast<int64_t>(n);
      span_waited_ += waited;
      if (span_waited_ < s_.srv_->opts.stall_timeout) return;
      double seconds = std::chrono::duration<double>(span_waited_).count();
      if (static_cast<double>(span_bytes_) < static_cast<double>(floor) * seconds) failed_ = true;
      span_waited_ = {};
      span_bytes_ = 0;
    }
    bool Finish() {
      if (failed_ || !chunked_) return !failed_;
      auto w = std::make_shared<Wait>();
      asio::post(s_.executor_, [this, w] { s_.WriteAll(bhttp::make_chunk_last(), w); });
      if (!s_.AwaitIO(w)) failed_ = true;
      return !failed_;
    }

   private:
    Session& s_;
    bool chunked_;
    bool failed_ = false;
    std::chrono::steady_clock::duration span_waited_{};
    int64_t span_bytes_ = 0;
  };

  // Runs on the worker after the handler: the header, then the streamer's chunks,
  // then the last chunk; an incomplete body closes the connection instead.
  void StreamFromWorker(Response& r) {
    bool chunked = version_ >= 11;
    if (!chunked) keep_alive_ = false;
    auto w = std::make_shared<Wait>();
    asio::post(executor_, [this, w, &r, chunked] {
      stream_res_.emplace();
      auto& h = *stream_res_;
      h.version(version_);
      h.result(static_cast<unsigned>(r.Status()));
      for (const auto& l : r.headers.Lines()) h.insert(l.name, l.value);
      h.keep_alive(keep_alive_ && !dropped_ && !srv_->closing);
      if (chunked) h.chunked(true);
      stream_ser_.emplace(h);
      write_until_ = WriteUntil();
      stream_.expires_at(NextWriteExpiry());
      bhttp::async_write_header(stream_, *stream_ser_, [w](beast::error_code ec, size_t) { Complete(w, ec); });
    });
    bool ok = AwaitIO(w);
    if (ok && !head_) {
      ChunkWriter writer(*this, chunked);
      bool whole = false;
      try {
        whole = r.stream(writer);
      } catch (...) {
        whole = false;
      }
      ok = whole && writer.Finish();
    }
    r.stream = nullptr;
    bool again = ok && chunked && keep_alive_ && !dropped_ && !srv_->closing;
    asio::post(executor_, [self = shared_from_this(), again, ok] {
      self->Unwatch();
      self->account_.reset();
      self->body_.Give();
      self->stream_ser_.reset();
      self->stream_res_.reset();
      self->srv_->inflight--;
      self->busy_ = false;
      self->too_large_ = false;
      self->body_skipped_ = false;
      self->NotifyIdle();
      if (!ok) {
        // Without its last chunk the client sees the transfer as incomplete.
        self->Close();
        return;
      }
      if (!again) {
        self->LingerClose();
        return;
      }
      self->WaitForNext();
    });
  }

  // Hands the connection to the handler's taker (a websocket): it no longer counts as
  // a request in flight, and this session never touches it again.
  void Upgrade(UpgradeFunc take) {
    Unwatch();
    upgraded_ = true;
    body_.Give();
    srv_->inflight--;
    busy_ = false;
    NotifyIdle();
    stream_.expires_never();
    auto conn = std::make_shared<UpgradeConn>(std::move(stream_));
    conn->request = parser_->release();
    conn->buffer = std::move(buffer_);
    conn->held = std::move(held_);
    take(std::move(conn));
  }

  void WriteBadRequest(beast::error_code ec) {
    MarkUnserved(false);
    // In the error shape the path's clients read: SCIM's under the SCIM routes, the
    // API's elsewhere. Only the request line read so far tells the path.
    const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.data().size());
    const size_t space = seen.find(' ');
    const std::string_view target = space == std::string_view::npos ? std::string_view() : seen.substr(space + 1);
    Response refusal;
    (target.starts_with("/api/v1/scim/") ? SCIMError : JSONError)(refusal, 400, "bad request: " + ec.message());
    res_ = {};
    res_.version(11);
    res_.result(bhttp::status::bad_request);
    res_.set(bhttp::field::content_type, std::string(refusal.headers.Get("Content-Type")));
    res_.body() = std::move(refusal.body);
    res_.keep_alive(false);
    res_.prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  // Ends the connection after an answer while the client may still be sending (a
  // refused body): stop sending, read and drop what still arrives for a moment, then
  // close, so that the peer reads the answer instead of a reset.
  void LingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    drain_.resize(16384);
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  void NotifyIdle() {
    std::lock_guard lock(srv_->mu);
    srv_->idle_cv.notify_all();
  }

  void Close() {
    if (upgraded_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // This connection's place in its address's count: first, so that it is given back
  // only after the socket below has closed.
  std::shared_ptr<void> held_;
  beast::tcp_stream stream_;
  asio::any_io_executor executor_;
  Server::Impl* srv_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::string spool_path_;
  bool spooled_ = false, hdr_keep_alive_ = true;
  bhttp::response<bhttp::string_body> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> ser_;
  int64_t unsent_ = 0;  // bytes of res_ counted in the listener's unsent bytes, as its caller's
  std::string unsent_caller_;
  Admission admission_;
  // The request in flight: when it was read, when its answer must be written, the
  // cancellation of its context and the watch on its client.
  std::chrono::steady_clock::time_point read_at_, write_limit_, write_until_;
  std::function<void()> cancel_, cancel_timed_;
  // Cancels the request when the listener's context ends (shutdown past its grace).
  std::optional<std::stop_callback<std::function<void()>>> root_link_;
  asio::steady_timer watch_;
  std::shared_ptr<WorkerPool::Job> queued_;  // the request's job, until it is answered
  WorkerPool* queued_in_ = nullptr;
  uint64_t watch_round_ = 0;
  bool watching_ = false;
  std::atomic<bool> peer_gone_{false};
  std::optional<bhttp::response<bhttp::empty_body>> stream_res_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_ser_;
  std::chrono::steady_clock::time_point start_;
  std::vector<char> drain_;
  std::shared_ptr<Request> pending_;  // between the header and the dispatch
  // The place on the listener's idle list while waiting for a request (under its
  // lock), and whether it waits now (on the connection's strand).
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idle_at_;
  // Where the connection is on its way to a whole request (set on its strand, read by
  // the accepting thread): waiting for one, reading its header, reading its body
  // (since when, how many bytes so far), or none of these (being answered, upgraded).
  enum Phase : int { kWaiting, kHeader, kBody, kBusy };
  std::atomic<int> phase_{kBusy};
  // The body of the request being read, its budget and its floor.
  BodyReader body_;
  // The watch may drop bytes past those it keeps, and it did: the connection ends after
  // the answer.
  bool may_drop_ = false, dropped_ = false;
  // A shared answer (Response::shared_body) being written.
  std::shared_ptr<const std::string> shared_body_;
  bhttp::response<bhttp::span_body<const char>> shared_res_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> shared_ser_;
  // The memory account of a heavy request in flight.
  std::shared_ptr<HeavyAccount> account_;
  // A heavy request admitted before its body is read: its worker waits for the body.
  struct BodyWait {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Request> req;  // set when the body is read
    bool ended = false;            // the body was read, or the connection failed
  };
  std::shared_ptr<BodyWait> body_wait_;
  bool continued_ = false;  // the client was told "100 Continue" for this request
  bool busy_ = false, too_large_ = false, body_skipped_ = false, keep_alive_ = true, head_ = false,
       upgraded_ = false;
  unsigned version_ = 11;
};

namespace {

struct ListenSpec {
  std::string host;
  uint16_t port = 0;
};

Result<ListenSpec> ParseListen(std::string_view listen) {
  auto bad = [&](std::string_view why) {
    return Fail(Code::kInvalid, fmt::format("invalid listen address \"{}\": {}", listen, why));
  };
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address must be written in brackets");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad("invalid port");
  return ListenSpec{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (closing || !acceptor.is_open()) return;
    if (ec && ec.category() == boost::system::system_category() && IsDescriptorShortage(ec.value())) {
      if (shortage.Failed()) {
        if (opts.log)
          opts.log->Warn("no descriptor free to accept a connection; accepting again after a pause",
                         {logging::String("error", ec.message()),
                          logging::Int("pause_ms", static_cast<int64_t>(kAcceptPause.count()))});
        if (opts.accept_pauses) opts.accept_pauses->Inc();
      }
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](beast::error_code wec) {
        if (!wec && !closing) Accept();
      });
      return;
    }
    // Only a connection kept counts toward the end of a shortage: one closed at once
    // (past its address's bound, its peer gone) may have taken a descriptor freed for
    // a moment, and the next accept fails again.
    if (!ec && Admit(std::move(socket))) shortage.Served();
    Accept();
  });
}

bool Server::Impl::Admit(tcp::socket socket) {
  auto places = std::make_shared<ConnectionPlaces>();
  if (opts.max_connections_per_address > 0) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return false;  // the peer is gone already; the socket closes here
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (!opts.unbounded.Contains(addr.to_string())) {
      std::string key;
      if (addr.is_v6()) {
        // One client holds a whole /64 and may take any address of it.
        auto bytes = addr.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        key = asio::ip::address_v6(bytes).to_string() + "/64";
      } else {
        key = addr.to_string();
      }
      places->address = per_address->Take(key, opts.max_connections_per_address);
      // Past its bound the connection is closed before anything of it is read: a peer
      // holding many idle connections cannot take the descriptors everyone else needs.
      if (!places->address) return false;
    }
  }
  // At the bound of all connections the one that has held its place longest without
  // a complete request makes room; with none the new one is closed at once, before it
  // takes anything more.
  if (max_connections > 0 && connections->Open() >= max_connections && !TakeLongestUnserved()) return false;
  places->total = connections->Take();
  auto s = std::make_shared<Session>(std::move(socket), this);
  {
    std::lock_guard lock(mu);
    // A connection accepted while shutdown began is closed rather than served:
    // shutdown no longer looks for new sessions to close.
    if (closing) return false;
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }
  s->Start(std::move(places));
  return true;
}

bool Server::Impl::TakeLongestUnserved() {
  std::vector<std::shared_ptr<Session>> seen;  // let go after the lock: an end takes the lock
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(idle_mu);
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    // One whose end has begun takes itself off the list.
    auto s = it->lock();
    if (!s) continue;
    seen.push_back(s);
    // A body that arrives at the floor's rate or faster, or a request whose credential
    // is being checked, keeps its place.
    if (!s->Takeable(now)) continue;
    idle.erase(it);
    s->EvictIfUnserved();
    return true;
  }
  return false;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

int Server::MaxConnections() const { return impl_->max_connections; }

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  Impl* impl = impl_.get();
  if (impl->started) return;
  impl->started = true;
  const ServerOptions& o = impl->opts;
  int workers = o.workers;
  if (workers <= 0) workers = std::max(8, static_cast<int>(processorCount()) * 2);
  auto share = [workers](int set, int num, int den) {
    return set > 0 ? std::min(set, workers) : std::max(2, workers * num / den);
  };
  std::vector<WorkerPool::Kind> kinds(4);
  // In PoolKind's order: ordinary requests, streams, heavy work, and the ordinary
  // requests that may write. The ordinary ones keep the queue every request shared
  // before; the others wait in short lines; writes wait in a line of their own and
  // hold at most their share of the ordinary ones' threads.
  const int store = share(o.store_workers, 3, 4);
  // A caller's part, and the part of long lock waits, of a kind's workers.
  auto part = [](int percent, int of) { return percent > 0 ? std::max(1, of * std::min(percent, 100) / 100) : 0; };
  // A caller's part of a kind's line: as of its workers, at least one place, and never
  // more than the caller's own line.
  auto places = [&o](size_t line) -> size_t {
    if (o.caller_share <= 0) return o.caller_queue_limit;
    size_t mine = std::max<size_t>(1, line * static_cast<size_t>(std::min(o.caller_share, 100)) / 100);
    return o.caller_queue_limit > 0 ? std::min(mine, o.caller_queue_limit) : mine;
  };
  kinds[0] = {.running_cap = store, .line_cap = o.queue_limit, .caller_cap = part(o.caller_share, store),
              .caller_line_cap = places(o.queue_limit), .lock_cap = part(o.lock_wait_share, store)};
  // A caller's writes are a part of the write workers, and never all of them where
  // there are two or more: one caller's writes waiting on a held row leave another
  // caller's write a worker.
  const int writes = o.write_workers > 0 ? std::min(o.write_workers, store) : std::max(1, store / 2);
  int caller_writes = part(o.caller_share, writes);
  if (caller_writes > 0 && writes >= 2) caller_writes = std::min(caller_writes, writes - 1);
  kinds[3] = {.running_cap = writes, .line_cap = o.queue_limit, .parent = 0, .caller_cap = caller_writes,
              .caller_line_cap = places(o.queue_limit)};
  const int streams = share(o.stream_workers, 1, 4);
  kinds[1] = {.running_cap = streams, .line_cap = static_cast<size_t>(streams),
              .caller_cap = part(o.caller_share, streams), .caller_line_cap = places(static_cast<size_t>(streams))};
  const int heavy = share(o.heavy_workers, 1, 4);
  kinds[2] = {.running_cap = heavy, .line_cap = o.heavy_queue_limit, .cost = std::max<int64_t>(1, o.heavy_estimate),
              .caller_cap = part(o.caller_share, heavy), .caller_line_cap = places(o.heavy_queue_limit)};
  int64_t heavy_budget = o.heavy_budget > 0 ? o.heavy_budget : DefaultHeavyBudget();
  impl->pool = std::make_unique<WorkerPool>(workers, std::move(kinds), heavy_budget);
  int lane = std::max(1, o.lane_workers);
  impl->lane = std::make_unique<WorkerPool>(
      lane, std::vector<WorkerPool::Kind>{{.running_cap = lane, .line_cap = o.lane_queue_limit}}, 0);
  int open = std::max(1, o.open_workers);
  impl->open = std::make_unique<WorkerPool>(
      open, std::vector<WorkerPool::Kind>{{.running_cap = open, .line_cap = o.open_queue_limit}}, 0);
  // Where the allocator counts nothing per thread, what requests expect stands for what
  // they take, and is looked at the same way.
  impl->sampler = std::jthread([impl](std::stop_token stop) {
    // Often enough that a request growing by a page of work is seen within a few
    // megabytes of it.
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      impl->pool->SampleCostly();
    }
  });
  if (o.max_connections > 0) {
    impl->max_connections = o.max_connections;
  } else {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      int64_t room = static_cast<int64_t>(files.rlim_cur) - std::max(0, o.descriptor_reserve);
      impl->max_connections = static_cast<int>(std::clamp<int64_t>(room, 16, std::numeric_limits<int>::max()));
    }
  }
  impl->unsent = std::make_unique<ByteBudget>(o.unsent_budget > 0 ? o.unsent_budget : DefaultUnsentBudget(),
                                              o.caller_share);
  impl->bodies = std::make_unique<ByteBudget>(o.body_budget > 0 ? o.body_budget : DefaultBodyBudget(),
                                              o.caller_share);
  std::tie(impl->root, impl->cancel_root) = Context::WithCancel(Context::Background());
  impl->work.emplace(impl->io.get_executor());
  impl->Accept();
  int io = o.io_threads > 0 ? o.io_threads
                            : std::clamp(static_cast<int>(processorCount()) / 4, 2, 8);
  for (int i = 0; i < io; ++i) impl->io_threads.emplace_back([impl] { impl->io.run(); });
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  if (impl->stopped) return true;
  impl->stopped = true;
  {
    std::lock_guard lock(impl->mu);
    impl->closing = true;
  }
  if (!impl->started) {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    return true;
  }
  asio::post(impl->io, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_pause.cancel();
  });
  {
    std::lock_guard lock(impl->mu);
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->CloseIfIdle();
  }
  bool drained;
  {
    std::unique_lock lock(impl->mu);
    drained = impl->idle_cv.wait_for(lock, grace, [impl] { return impl->inflight.load() == 0; });
  }
  // What still runs is told to stop: its store statements end with it.
  if (impl->cancel_root) impl->cancel_root();
  impl->work.reset();
  impl->io.stop();
  for (auto& t : impl->io_threads) t.join();
  impl->io_threads.clear();
  // No I/O thread runs any more: close what is still open, or its client would wait
  // for an answer that can no longer be written.
  {
    std::lock_guard lock(impl->mu);
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->CloseNow();
  }
  if (impl->sampler.joinable()) {
    impl->sampler.request_stop();
    impl->sampler.join();
  }
  impl->lane->Stop();
  impl->open->Stop();
  impl->pool->Stop();
  return drained;
}

Result<std::unique_ptr<Server>> Listen(std::string_view listen, Handler handler, ServerOptions opts) {
  auto where = ParseListen(listen);
  if (!where) return Fail(where.error());
  auto impl = std::make_unique<Server::Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  std::vector<tcp::endpoint> candidates;
  if (where->host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), where->port), tcp::endpoint(tcp::v4(), where->port)};
  } else {
    beast::error_code ec;
    auto addr = asio::ip::make_address(where->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, where->port);
    } else {
      tcp::resolver resolver(impl->io);
      auto results = resolver.resolve(where->host, std::to_string(where->port), ec);
      if (ec) return Fail(Code::kInvalid, fmt::format("listen on \"{}\": resolve: {}", listen, ec.message()));
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  beast::error_code last;
  for (const auto& ep : candidates) {
    beast::error_code ec;
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (where->host.empty() && ep.protocol() == tcp::v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return std::make_unique<Server>(std::move(impl));
    last = ec;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  return Fail(Code::kUnavailable, fmt::format("listen on \"{}\": {}", listen, last.message()));
}

}  // namespace lantix::api::httpd
