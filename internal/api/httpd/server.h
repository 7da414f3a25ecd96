// The HTTP listener of the API: Boost.Beast over Asio, a few I/O threads that only
// read and write, and a bounded pool of worker threads that run the handlers (a
// bcrypt check or a store query blocks its worker, never the I/O).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/httpd/http.h"
#include "internal/api/httpd/middleware.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace lantix::metrics {
class Counter;
}

namespace lantix::api::httpd {

struct ServerOptions {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};         // header and body of one request
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};  // the header alone
  std::chrono::milliseconds write_timeout{std::chrono::seconds(300)};       // one response
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};        // between kept-alive requests
  int io_threads = 2;
  int workers = 0;             // 0: twice the processors, at least 8
  size_t queue_limit = 1024;   // requests waiting for a worker; beyond it 503
  // Judges each request on its header before its body is read; without it every
  // body is read up to kDefaultBodyLimit.
  Admit admit;
  // Connections one peer address may hold at once, counted as they are accepted
  // (before any header is read); past it a new connection is closed at once. 0: no
  // bound. The addresses in `unbounded` (the trusted proxies, which carry many
  // clients) are not counted.
  int max_connections_per_address = 0;
  AddressSet unbounded{};
  // Where a pause of the accept loop for want of descriptors is told, once per
  // episode; either may be absent.
  std::optional<logging::Logger> log{};
  std::shared_ptr<metrics::Counter> accept_pauses{};
};

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Starts the I/O threads and the workers and begins accepting.
  void Start();
  // Stops accepting, closes idle connections, waits at most `grace` for requests in
  // flight, then closes everything. Returns false when requests were cut off.
  bool Shutdown(std::chrono::milliseconds grace);

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds `listen` ("host:port", ":port", "[v6]:port") at once, so that a taken or
// malformed address fails before the role goes on.
Result<std::unique_ptr<Server>> Listen(std::string_view listen, Handler handler, ServerOptions opts = {});

}  // namespace lantix::api::httpd
