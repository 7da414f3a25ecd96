// The BMP server: admits BMP sessions from configured routers, reads their message
// streams and publishes what they report (received routes, peer sessions,
// statistics, EVPN routes, initial-dump completion) on the bus, keeping the router's
// target record, its BGP peers, their history and statistics samples in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bgp/update.h"
#include "internal/bmp/bmp.h"
#include "internal/bus/bus.h"
#include "internal/config/server.h"
#include "internal/logging/logging.h"
#include "internal/metrics/bmp_metrics.h"
#include "internal/store/store.h"

namespace lantix::bmpserver {

// The largest legal Route Monitoring message: a 65,535-byte BGP message (extended
// messages) behind the 6-byte common and the 42-byte per-peer header.
inline constexpr uint32_t kMinMaxMessageSize = 65535 + 6 + 42;

// Timings of the receive-only BGP-LS speaker (the peerings of `bgpls_peer`); tests
// shorten them.
struct BGPLSSpeakerTimings {
  std::chrono::milliseconds reconcile{30000};        // peer list re-read
  std::chrono::milliseconds backoff_initial{5000};   // first reconnection delay
  std::chrono::milliseconds backoff_cap{300000};     // the delay stops doubling here
  std::chrono::milliseconds stable_session{60000};   // a session this long resets the delay
  std::chrono::milliseconds handshake{30000};        // wait for the peer's OPEN and KEEPALIVE
  std::chrono::milliseconds quiet{60000};            // no object this long: the dump is complete
  std::chrono::milliseconds quiet_check{10000};
  std::chrono::milliseconds publisher_tick{1000};
};

struct Options {
  BGPLSSpeakerTimings speaker;
  // Payloads are cut below this size (the bus's maximum payload less a margin).
  size_t max_payload = 1000 * 1000;
  // The process memory limit in bytes (0: none); unset reads the control group's
  // memory.max, then RLIMIT_AS.
  std::function<uint64_t()> memory_limit;
  std::chrono::milliseconds refresh_interval{30000};
  // An initial dump without End-of-RIB completes once the session was idle this
  // long (or at the target's maximum dump time when that is shorter).
  std::chrono::milliseconds idle_threshold{15000};
};

// Counters of what the server refused or dropped, for tests and logs.
struct ServerCounters {
  uint64_t rejected = 0;        // connections refused (source or limits)
  uint64_t session_errors = 0;  // sessions ended by a framing or read error
  uint64_t parse_errors = 0;    // messages that did not decode
  uint64_t view_dropped = 0;    // Route Monitoring messages of a view not accepted
  uint64_t batches_dropped = 0; // batches lost to a full lane
  uint64_t syncs_withheld = 0;  // sync events withheld after a lossy initial dump
  uint64_t flow_resets = 0;     // sessions reset because the engine missed their batches
  uint64_t sessions = 0;        // live sessions now
};

class Server {
 public:
  virtual ~Server() = default;
  // Runs until ctx ends; returns the error of a failed start or of the shutdown.
  virtual Status Run(const Context& ctx) = 0;
  // The address the listener is bound to ("" before it listens).
  virtual std::string ListenAddr() const = 0;
  virtual ServerCounters Counters() const = 0;
  // Live prefix paths over all sessions and the bytes their sets take.
  virtual std::pair<uint64_t, uint64_t> LivePrefixes() const = 0;
};

std::unique_ptr<Server> New(const config::BMPConfig& cfg, store::Store& st, bus::MessageBus& mb,
                            metrics::BMPMetrics* metrics, const logging::Logger& log, Options options = {});

}  // namespace lantix::bmpserver
