#include "internal/api/httpd/server.h"

#include <fmt/format.h>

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
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/api/httpd/upgrade.h"
#include "internal/base/accept_pause.h"
#include "internal/metrics/metrics.h"

namespace lantix::api::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The pool and the sessions are held by Server::Impl, a type other files can name, so
// they are not in the unnamed namespace (a class with linkage must not hold a type
// only one translation unit can name).

// A fixed set of threads over a bounded queue.
class WorkerPool {
 public:
  WorkerPool(int threads, size_t limit) : limit_(limit) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }

  bool TrySubmit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= limit_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t limit_;
  bool stopped_ = false;
};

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

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  AcceptShortage shortage;
  std::shared_ptr<AddressCounts> per_address = std::make_shared<AddressCounts>();
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<WorkerPool> pool;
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
};

namespace {

std::string ToString(beast::string_view s) { return std::string(s.data(), s.size()); }

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv)
      : stream_(std::move(socket)), executor_(stream_.get_executor()), srv_(srv) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
  }

  void Start(std::shared_ptr<void> held) {
    held_ = std::move(held);
    ReadHeader();
  }

  // Closes the connection at once (after the I/O threads have stopped).
  void CloseNow() { Close(); }

  // Closes the connection when it is between requests (called at shutdown).
  void CloseIfIdle() {
    asio::post(executor_, [self = shared_from_this()] {
      if (!self->busy_ && !self->upgraded_) self->Close();
    });
  }

 private:
  void WaitForNext() {
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (srv_->closing) {
      Close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // The limit depends on the path, known only once the header is read; until then
    // a large Content-Length must not fail the header itself. (An empty optional would
    // refuse every body: Boost 1.74 compares the length with it as "greater".)
    parser_->body_limit(kNoLimit);
    start_ = std::chrono::steady_clock::now();
    stream_.expires_after(srv_->opts.read_header_timeout);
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
  // header alone: the body is read only when it lets the request go on; its answer is
  // written with the body left unread.
  void PreCheck(Admission admission) {
    auto self = shared_from_this();
    bool queued = srv_->pool->TrySubmit([self, req = pending_, admission]() {
      auto res = std::make_shared<Response>();
      try {
        admission.precheck(*req, *res);
      } catch (...) {
        *res = Response();
        JSONError(*res, 500, "internal server error");
      }
      asio::post(self->executor_, [self, res, admission] {
        if (!res->Written()) return self->ReadBody(admission);
        self->pending_.reset();
        self->body_skipped_ = true;
        self->keep_alive_ = false;
        self->Write(*res);
      });
    });
    if (!queued) {
      pending_.reset();
      body_skipped_ = true;
      keep_alive_ = false;
      Response res;
      JSONError(res, 503, "server busy, please try again later");
      Write(res);
    }
  }

  void ReadBody(Admission admission) {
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
    stream_.expires_at(std::chrono::steady_clock::now() +
                       (srv_->opts.read_timeout - (std::chrono::steady_clock::now() - start_)));
    if (!admission.spool_dir.empty() && !parser_->is_done()) {
      SpoolBody(admission.spool_dir, limit);
      return;
    }
    // A body without a length (chunked) stops being read as soon as it passes the
    // limit: the parser fails there, before the rest arrives.
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code rec, size_t) {
      if (rec == bhttp::error::body_limit) {
        self->too_large_ = true;
      } else if (rec) {
        self->srv_->inflight--;
        self->busy_ = false;
        self->pending_.reset();
        self->NotifyIdle();
        self->Close();
        return;
      }
      self->Dispatch();
    });
  }

  // Reads the body into a new file of `dir` as it arrives: memory holds one read
  // buffer whatever the size, and the limit is enforced by the parser as the bytes
  // pass.
  void SpoolBody(const std::string& dir, int64_t limit) {
    std::error_code fec;
    std::filesystem::create_directories(dir, fec);
    if (!fec) ::chmod(dir.c_str(), 0700);
    std::string path = dir + "/lantix-upload-XXXXXX.part";
    int fd = fec ? -1 : ::mkstemps(path.data(), 5);
    beast::error_code ec;
    if (fd >= 0) {
      ::close(fd);
      file_parser_.emplace(std::move(*parser_));
      file_parser_->body_limit(limit > 0 ? static_cast<std::uint64_t>(limit) : kNoLimit);
      file_parser_->get().body().open(path.c_str(), beast::file_mode::write, ec);
    }
    if (fd < 0 || ec) {
      std::string why = fd < 0 ? (fec ? fec.message() : std::string(std::strerror(errno))) : ec.message();
      if (fd >= 0) ::unlink(path.c_str());
      pending_->body_spool_error = "spool request body: " + why;
      // The body stays unread; the connection ends after the answer.
      body_skipped_ = true;
      file_parser_.reset();
      Dispatch();
      return;
    }
    spool_path_ = path;
    bhttp::async_read(stream_, buffer_, *file_parser_, [self = shared_from_this()](beast::error_code rec, size_t) {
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
        self->srv_->inflight--;
        self->busy_ = false;
        self->pending_.reset();
        self->NotifyIdle();
        self->Close();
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
    keep_alive_ = hdr_keep_alive_ && !too_large_ && !body_skipped_;
    auto self = shared_from_this();
    bool queued = srv_->pool->TrySubmit([self, req] {
      auto res = std::make_shared<Response>();
      try {
        self->srv_->handler(*req, *res);
      } catch (...) {
        *res = Response();
        JSONError(*res, 500, "internal server error");
      }
      if (res->stream && !res->upgrade) {
        self->StreamFromWorker(*res);
        return;
      }
      asio::post(self->executor_, [self, res] {
        if (res->upgrade && !res->Written()) {
          self->Upgrade(std::move(res->upgrade));
        } else {
          self->Write(*res);
        }
      });
    });
    if (!queued) {
      Response res;
      JSONError(res, 503, "server busy, please try again later");
      keep_alive_ = false;
      Write(res);
    }
  }

  void Write(const Response& r) {
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(r.Status()));
    for (const auto& l : r.headers.Lines()) res_.insert(l.name, l.value);
    res_.body() = r.body;
    res_.keep_alive(keep_alive_ && !srv_->closing);
    res_.prepare_payload();
    if (head_) res_.body().clear();
    stream_.expires_after(srv_->opts.write_timeout);
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->srv_->inflight--;
      self->busy_ = false;
      self->too_large_ = false;
      self->body_skipped_ = false;
      self->NotifyIdle();
      if (ec) {
        self->Close();
        return;
      }
      if (!self->res_.keep_alive()) {
        self->LingerClose();
        return;
      }
      self->WaitForNext();
    });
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

  // Writes each buffer the streamer gives as one chunk (HTTP/1.0: as it is, and the
  // connection ends the body), waiting for each write before taking the next, so
  // that a slow client slows the producer instead of filling memory.
  class ChunkWriter : public BodyWriter {
   public:
    ChunkWriter(Session& s, bool chunked) : s_(s), chunked_(chunked) {}
    bool Write(std::string_view data) override {
      if (failed_) return false;
      if (data.empty()) return true;
      auto w = std::make_shared<Wait>();
      asio::post(s_.executor_, [this, w, data] {
        auto done = [w](beast::error_code ec, size_t) { Complete(w, ec); };
        if (chunked_) {
          asio::async_write(s_.stream_, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), done);
        } else {
          asio::async_write(s_.stream_, asio::const_buffer(data.data(), data.size()), done);
        }
      });
      if (!s_.AwaitIO(w)) failed_ = true;
      return !failed_;
    }
    bool Finish() {
      if (failed_ || !chunked_) return !failed_;
      auto w = std::make_shared<Wait>();
      asio::post(s_.executor_, [this, w] {
        asio::async_write(s_.stream_, bhttp::make_chunk_last(),
                          [w](beast::error_code ec, size_t) { Complete(w, ec); });
      });
      if (!s_.AwaitIO(w)) failed_ = true;
      return !failed_;
    }

   private:
    Session& s_;
    bool chunked_;
    bool failed_ = false;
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
      h.keep_alive(keep_alive_ && !srv_->closing);
      if (chunked) h.chunked(true);
      stream_ser_.emplace(h);
      stream_.expires_after(srv_->opts.write_timeout);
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
    bool again = ok && chunked && keep_alive_ && !srv_->closing;
    asio::post(executor_, [self = shared_from_this(), again, ok] {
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
    upgraded_ = true;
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
    res_ = {};
    res_.version(11);
    res_.result(bhttp::status::bad_request);
    res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "bad request: " + ec.message() + "\n";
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
  std::optional<bhttp::response<bhttp::empty_body>> stream_res_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_ser_;
  std::chrono::steady_clock::time_point start_;
  std::vector<char> drain_;
  std::shared_ptr<Request> pending_;  // between the header and the dispatch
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
  std::shared_ptr<void> held;
  if (opts.max_connections_per_address > 0) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return false;  // the peer is gone already; the socket closes here
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string key = addr.to_string();
    if (!opts.unbounded.Contains(key)) {
      held = per_address->Take(key, opts.max_connections_per_address);
      // Past its bound the connection is closed before anything of it is read: a peer
      // holding many idle connections cannot take the descriptors everyone else needs.
      if (!held) return false;
    }
  }
  auto s = std::make_shared<Session>(std::move(socket), this);
  {
    std::lock_guard lock(mu);
    // A connection accepted while shutdown began is closed rather than served:
    // shutdown no longer looks for new sessions to close.
    if (closing) return false;
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
  }
  s->Start(std::move(held));
  return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  Impl* impl = impl_.get();
  if (impl->started) return;
  impl->started = true;
  int workers = impl->opts.workers;
  if (workers <= 0) workers = std::max(8, static_cast<int>(std::thread::hardware_concurrency()) * 2);
  impl->pool = std::make_unique<WorkerPool>(workers, impl->opts.queue_limit);
  impl->work.emplace(impl->io.get_executor());
  impl->Accept();
  for (int i = 0; i < std::max(1, impl->opts.io_threads); ++i) impl->io_threads.emplace_back([impl] { impl->io.run(); });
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
