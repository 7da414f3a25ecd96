/*
 * Serves the registry's text over HTTP from a single-threaded event loop. NewMetricsServer parses
 * the address and binds the listening socket, so address errors surface before Run, which then
 * accepts connections until its context ends. Each connection becomes a Session that reads a
 * request, answers it through Respond and repeats while keep-alive holds. Handlers run on the
 * thread inside Run and need no locks among themselves. The registry is held by pointer or
 * reference, so it must outlive the server and its sessions.
 */
#include "internal/metrics/listener.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <optional>
#include <stop_token>
#include <vector>

#include "internal/base/accept_pause.h"

namespace lantix::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Member order matters: io is declared first, so it is destroyed after the acceptor and the timer
// that depend on it.
struct MetricsServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  Registry* registry = nullptr;
  MetricsServerOptions opts;
  // Set by the first Run and never cleared; a stopped io_context would return at once from a
  // second run.
  bool ran = false;
};

namespace {

// A scrape needs no body, so this just bounds what a client can make the session buffer. A larger
// body fails the read and is answered with 400.
constexpr size_t kMaxRequestBody = 64 * 1024;

// Picks the answer in order: path, then method, then content. A POST to an unknown path therefore
// gets 404, and 405 is kept for the metrics path.
http::response<http::string_body> Respond(const http::request<http::string_body>& req, Registry& registry) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  std::string_view target(req.target().data(), req.target().size());
  // Drops the query string before the comparison, so the metrics path followed by "?x=1" still
  // matches.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

  if (target != kMetricsPath) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, std::string(kTextContentType));
    res.body() = registry.Expose();
  }
  // Has to come before the HEAD case empties the body, because it computes Content-Length from the
  // body's current size.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays that of the body
  return res;
}

// One client connection. Each pending operation captures a shared_ptr to the session, so the
// object lives as long as a read or write is outstanding and is freed when the last handler lets
// go. It must be created through std::make_shared, since Read calls shared_from_this.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Registry& registry, MetricsServerOptions opts)
      : stream_(std::move(socket)), registry_(registry), opts_(opts) {}

  void Start() { Read(); }

 private:
  void Read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept across
    // requests because it may already hold the first bytes of the next.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    // Covers the whole request, and also the idle wait for the next one on a kept-alive
    // connection.
    stream_.expires_after(opts_.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The peer has gone, the deadline has passed or the operation was cancelled, so there is
    // nobody to answer and the connection just closes. Other errors fall through to the 400 reply.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      Close();
      return;
    }
    if (ec) {
      // A request that does not parse gets a plain answer, then the connection ends.
      res_ = {};
      res_.result(http::status::bad_request);
      res_.version(11);
      res_.keep_alive(false);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "bad request: " + ec.message() + "\n";
      res_.prepare_payload();
    } else {
      res_ = Respond(parser_->get(), registry_);
    }
    // Starts a fresh deadline for the write; without it the time left from the read would apply.
    stream_.expires_after(opts_.write_timeout);
    // The write refers to res_ until it completes, which is why the response is a member and not a
    // local. The next read starts in the handler, so a session never has two responses in flight.
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code wec, size_t) {
      if (wec || !self->res_.keep_alive()) {
        self->Close();
        return;
      }
      self->Read();
    });
  }

  void Close() {
    // Errors are ignored because the peer may have closed already and there is nothing left to
    // undo.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  Registry& registry_;
  MetricsServerOptions opts_;
};

// Keeps one accept or one retry wait pending at a time, and each handler arms the next. The raw
// pointer is valid because the server owns Impl and the handlers run inside Run.
void Accept(MetricsServer::Impl* impl) {
  impl->acceptor.async_accept([impl](beast::error_code ec, tcp::socket socket) {
    // A closed acceptor or a cancelled accept ends the loop; arming it again would keep a finished
    // server busy.
    if (!impl->acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (the pending connection stays queued, so accepting again at
      // once would only spin) or a similar passing failure: try again after the pause
      // every listener takes.
      impl->retry.expires_after(kAcceptPause);
      impl->retry.async_wait([impl](beast::error_code wec) {
        if (!wec) Accept(impl);
      });
      return;
    }
    std::make_shared<Session>(std::move(socket), *impl->registry, impl->opts)->Start();
    Accept(impl);
  });
}

struct ListenSpec {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:9100" gives host "::1" and port 9100, and ":9100" gives an
// empty host. "::1:9100" is refused because the unbracketed host still contains a colon.
Result<ListenSpec> ParseListen(std::string_view listen) {
  auto bad = [&](std::string_view why) {
    return Fail(Code::kInvalid, fmt::format("invalid metrics listen address \"{}\": {}", listen, why));
  };
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address must be written in brackets");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits in range: "80x" stops early, "-1" does not parse as unsigned and
  // 70000 exceeds 65535. Port 0 is accepted and lets the system choose; Port() then reports the
  // choice.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad("invalid port");
  return ListenSpec{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() = default;

uint16_t MetricsServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Returns 0 when the acceptor has no local endpoint, as after Run has closed it.
  return ec ? 0 : ep.port();
}

Result<std::unique_ptr<MetricsServer>> NewMetricsServer(std::string_view listen, Registry& registry,
                                                        MetricsServerOptions opts) {
  auto listen_at = ParseListen(listen);
  if (!listen_at) return Fail(listen_at.error());
  auto impl = std::make_unique<MetricsServer::Impl>();
  impl->registry = &registry;
  impl->opts = opts;

  std::vector<tcp::endpoint> candidates;
  if (listen_at->host.empty()) {
    // IPv6 comes first because one dual-stack socket can serve both families; the IPv4 wildcard is
    // the fallback.
    candidates = {tcp::endpoint(tcp::v6(), listen_at->port), tcp::endpoint(tcp::v4(), listen_at->port)};
  } else {
    beast::error_code ec;
    // A literal address is used as it is. Anything else goes to the resolver, which blocks the
    // caller until it answers.
    auto addr = asio::ip::make_address(listen_at->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, listen_at->port);
    } else {
      tcp::resolver resolver(impl->io);
      auto results = resolver.resolve(listen_at->host, std::to_string(listen_at->port), ec);
      if (ec)
        return Fail(Code::kInvalid, fmt::format("listen on metrics address \"{}\": resolve \"{}\": {}", listen,
                                                listen_at->host, ec.message()));
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  beast::error_code last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    beast::error_code ec;
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;  // e.g. no IPv6 on this host: the IPv4 wildcard follows
    }
    // Turning v6_only off lets the IPv6 wildcard socket take IPv4 clients too. Like reuse_address,
    // it has to be set before bind.
    if (listen_at->host.empty() && ep.protocol() == tcp::v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The socket is already listening here, so clients that connect before Run wait in the
    // system's queue.
    if (!ec) return std::make_unique<MetricsServer>(std::move(impl));
    last = ec;
    beast::error_code ignored;
    // The acceptor must be closed before the next candidate can open it again, perhaps with
    // another protocol.
    impl->acceptor.close(ignored);
    // A taken port is taken for every family: do not fall back to a narrower socket.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  return Fail(Code::kUnavailable, fmt::format("listen on metrics address \"{}\": {}", listen, last.message()));
}

// Blocks until the context is cancelled or its deadline passes, and returns Ok for both. A context
// that is already done skips the loop but still closes the listening socket. An exception from a
// handler closes it as well and becomes an internal error.
Status MetricsServer::Run(const Context& ctx) {
  if (impl_->ran) return Fail(Code::kInternal, "metrics server: Run called twice");
  impl_->ran = true;
  Impl* impl = impl_.get();
  if (!ctx.Done()) {
    // io_context::stop is safe from any thread and sticks even when it comes before
    // run() starts.
    std::stop_callback on_cancel(ctx.StopToken(), [impl] { impl->io.stop(); });
    // Lives on this loop, so the deadline handler runs between other handlers. The wait is skipped
    // when the context has no deadline.
    asio::steady_timer deadline(impl->io);
    if (auto d = ctx.Deadline()) {
      deadline.expires_at(*d);
      deadline.async_wait([impl](beast::error_code ec) {
        if (!ec) impl->io.stop();
      });
    }
    Accept(impl);
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      return Fail(Code::kInternal, std::string("metrics server: ") + e.what());
    }
  }
  beast::error_code ignored;
  impl->acceptor.close(ignored);
  return Ok();
}

// Binds and runs in one blocking call; the server is destroyed on return, along with any sessions
// still open.
Status ServeMetrics(const Context& ctx, std::string_view listen, Registry& registry, MetricsServerOptions opts) {
  auto server = NewMetricsServer(listen, registry, opts);
  if (!server) return Fail(server.error());
  return (*server)->Run(ctx);
}

}  // namespace lantix::metrics
