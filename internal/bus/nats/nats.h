// The NATS transport of the message bus, over the libnats C client.
//
// Delivery: every subscription has its own delivery thread, so one subscription's
// handler sees its messages one at a time in arrival order while different
// subscriptions run concurrently. A handler that throws costs only the message in
// hand: the exception is caught, counted and logged, and delivery goes on.
//
// Lifetime: a subscription lasts until Unsubscribe or Close; dropping the returned
// handle does not end it. After Unsubscribe returns, its handler is not called again
// (when Unsubscribe is called from that handler itself, no later message reaches it).
// Close drains: it stops the subscriptions, lets handlers finish the messages
// already received, flushes what was published and ends the connection. Close must
// not be expected to wait for the calling handler when it is called from one.
//
// Reconnection: after losing the server the client tries again forever, waiting
// `reconnect_wait` between rounds; subscriptions are restored on reconnection, and
// publications made meanwhile are buffered by the client up to its buffer size.
// With `retry_on_failed_connect` the first connection is treated the same way: a
// server that cannot be reached yet does not fail Connect, the bus keeps connecting
// in the background and sends what was published meanwhile once connected.
//
// The token and any password in the URL are secrets: they never appear in an
// error or log text of this package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"

namespace lantix::bus::nats {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogFields = std::vector<std::pair<std::string, std::string>>;
// Receives the transport's own log lines (connection changes, slow consumers,
// recovered handler crashes). Called from client threads.
using LogFunc = std::function<void(LogLevel level, std::string_view message, const LogFields& fields)>;

struct Options {
  // Shown by the server for this connection.
  std::string name;
  // Pause between reconnection rounds.
  std::chrono::milliseconds reconnect_wait{2000};
  // Limit of the initial connection attempt (also bounded by the context's deadline).
  std::chrono::milliseconds connect_timeout{5000};
  // How long Close lets the drain run before it ends the connection anyway.
  std::chrono::milliseconds drain_timeout{10000};
  // Per subscription: messages received but not yet handled beyond which the
  // client drops (and counts) further messages for it.
  int pending_messages_limit = 65536;
  int pending_bytes_limit = 64 * 1024 * 1024;
  // Keep trying in the background when no server can be reached at first, instead
  // of failing Connect. The failure is logged as a warning ("NATS unreachable, still
  // connecting in the background") and the connection as "NATS connected".
  bool retry_on_failed_connect = false;
  // Where log lines go; when unset they go through the process's default logger
  // (component "nats"), in the form its configuration chose.
  LogFunc log;
};

// Running totals since the connection was made, for a metrics collector.
struct Counters {
  uint64_t published = 0;        // messages accepted by the client
  uint64_t publish_errors = 0;   // publications the client refused
  uint64_t delivered = 0;        // messages handed to a handler
  uint64_t dropped = 0;          // messages the client dropped for a slow subscription
  uint64_t handler_panics = 0;   // handler calls that threw
  uint64_t reconnects = 0;       // successful reconnections
};

// Connects to the server(s) of `url` (comma-separated for several), authenticating
// with `token` when it is not empty. Fails with "connect to NATS: <cause>" when no
// server can be reached within the connection limit, unless
// options.retry_on_failed_connect asks to keep trying in the background.
Result<std::unique_ptr<MessageBus>> Connect(const Context& ctx, std::string_view url, std::string_view token,
                                            Options options = {});

// The counters of a bus made by Connect; nullopt for any other bus.
std::optional<Counters> CountersOf(const MessageBus& bus);

// Whether a bus made by Connect has a server connection at this moment; nullopt for
// any other bus.
std::optional<bool> IsConnected(const MessageBus& bus);

// `url` with the user information of every server replaced by "***", for logs.
std::string RedactURL(std::string_view url);

}  // namespace lantix::bus::nats
