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

#include "internal/api/httpd/byte_budget.h"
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
  int io_threads = 0;          // 0: a quarter of the processors, 2 to 8
  int workers = 0;             // 0: twice the processors, at least 8
  size_t queue_limit = 1024;   // ordinary requests waiting for a worker; beyond it 503
  // The kinds of request (WorkKind). Health, version, the API document and sign-in
  // run on workers of their own, never behind the others. Of the shared workers, each
  // other kind holds at most its share (0: three quarters for ordinary requests, a
  // quarter, at least 2, for streams and for heavy work); past a share the kind waits
  // in its own line, and past the line it is refused with 503 and Retry-After.
  int lane_workers = 4;
  size_t lane_queue_limit = 256;
  // Health, version and the API document (WorkKind::kOpen): workers and a line of their
  // own beside the lane's, so that a flood of them never delays a sign-in.
  int open_workers = 2;
  size_t open_queue_limit = 256;
  int store_workers = 0;
  // Of the store workers, those that requests not declared reads-only may hold at once
  // (0: half, at least 1): a write waiting on a held row leaves the rest to reads.
  int write_workers = 0;
  int stream_workers = 0;
  int heavy_workers = 0;
  // Heavy work runs within one budget for all of it together (0: DefaultHeavyBudget()).
  // A heavy request reserves heavy_estimate when it starts; from then on its
  // reservation is what the threads working for it have taken (the allocator's
  // counters, where it keeps them), when that is more. A request is started only
  // while its estimate fits beside the others' reservations (one always runs); past
  // the budget the request that grows is ended with 503. One that does not fit waits
  // at most heavy_wait in a line of heavy_queue_limit, then is refused.
  int64_t heavy_budget = 0;
  int64_t heavy_estimate = 256LL << 20;
  std::chrono::milliseconds heavy_wait{std::chrono::seconds(2)};
  size_t heavy_queue_limit = 32;
  // Within the store, stream and heavy kinds, each caller (Admission::caller) holds at
  // most caller_share percent of its kind's workers (at least one; 0: no bound of its
  // own; of the write workers, never all where there are two or more) and as many of
  // its kind's waiting places (at least one, at most caller_queue_limit; 0: none), past
  // which it is answered 429 with Retry-After; the callers' lines take turns, and a
  // newcomer to a full line takes the newest place of the caller holding the most. The
  // same percent bounds what one caller holds of the bodies' and the unsent answers'
  // budgets.
  int caller_share = 0;
  size_t caller_queue_limit = 0;
  // A store or stream request that waited this long in its line for a worker is
  // answered 503 with Retry-After. 0: it waits as long as its line is.
  std::chrono::milliseconds queue_wait{0};
  // Reads that may have their lock wait shortened (Admission::shorten_lock_wait) hold
  // at most this percent of the store workers with their whole lock wait (at least
  // one; 0: no bound); past it, and whenever others wait in their line, they start
  // with it shortened.
  int lock_wait_share = 0;
  // Bytes of whole answers not yet written that all connections together may hold
  // (0: DefaultUnsentBudget()); an answer past it is dropped for a 503, unless no
  // other answer is held (one always goes out).
  int64_t unsent_budget = 0;
  // A write (of an answer or of one chunk of a stream) that makes no progress for
  // this long ends the connection and frees what it held.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // A streamed answer whose client takes less than this many bytes a second, counted
  // over each stall_timeout span, is ended: a trickling reader frees its worker long
  // before the write limit. 0: no floor.
  int64_t stream_min_rate = 0;
  // Bytes of request bodies read and not yet answered that all connections together
  // may hold (0: DefaultBodyBudget()), counted as they arrive. A request whose
  // declared length does not fit beside the others is answered 503 with its body
  // unread; one that passes it while it is read is answered so and its connection
  // ended. One body is always read when no other is held. Bodies written to disk as
  // they arrive (a restore) hold none of it.
  int64_t body_budget = 0;
  // A body that arrives slower than this many bytes a second, on average since it
  // began (after a short grace), ends its connection; below it, at the bound of
  // connections, its place may be taken for a new connection. 0: no floor.
  int64_t body_min_rate = 0;
  // Judges each request on its header before its body is read; without it every
  // body is read up to kDefaultBodyLimit.
  Admit admit;
  // Connections one peer address may hold at once, counted as they are accepted
  // (before any header is read); past it a new connection is closed at once. An IPv6
  // address counts by its /64, which one client holds whole. 0: no bound. The addresses in `unbounded` (the trusted proxies, which carry many
  // clients) are not counted.
  int max_connections_per_address = 0;
  AddressSet unbounded{};
  // Connections of every address together (upgraded ones included); 0: the process's
  // open-files limit, as it is when the listener starts, less descriptor_reserve (the
  // database pool, the bus, files). At the bound the connection that has held its
  // place longest without a complete request (idle, in the middle of its header, or
  // sending its body slower than body_min_rate) is closed to make room for a new one;
  // when there is none the new one is closed at once. An upgraded connection
  // (websocket, terminal) and a request being answered are never closed for room.
  // Past nine tenths of the bound the deadlines of what makes no progress are a
  // quarter: of idle_timeout for a kept-alive connection waiting for a request, of
  // read_header_timeout for a header, of read_timeout for a body arriving slower than
  // body_min_rate; a body at or above the floor keeps read_timeout.
  int max_connections = 0;
  int descriptor_reserve = 256;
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
  // The bound of connections of every address together, once started.
  int MaxConnections() const;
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
