/*
 * Connects the engine to its five core bus subjects and turns a subject's dotted parts into an
 * area identity. subscribeCore binds each subject to an engine method, wrapping the labelled ones
 * in safeHandler so an exception ends as a log line. Counters for received and malformed messages
 * are kept beside the handlers, and the subscriptions live in subs_.
 */
#include "internal/engine/subscriptions.h"

#include <exception>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"

namespace lantix::engine {

SubjectProtocol parseSubjectProtocol(std::string_view subject) {
  // Parts 0..5 by position; the area part and anything after it are not read.
  std::string_view parts[6];
  size_t n = 0;
  std::string_view rest = subject;
  // The sixth part is cut at the following dot and ends the loop. With fewer parts the last one
  // takes the whole remainder, and n tells how many were found.
  while (n < 6) {
    size_t dot = rest.find('.');
    if (n == 5 || dot == std::string_view::npos) {
      // The protocol part ends at the next dot, if any.
      parts[n++] = rest.substr(0, dot);
      break;
    }
    parts[n++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  SubjectProtocol out;
  out.network = std::string(parts[2]);
  out.asn = std::string(parts[3]);
  out.domain = std::string(parts[4]);
  out.protocol = "ospfv2";
  out.processID = "1";
  out.addressFamily = "ipv4";
  // No protocol part, so the defaults just set stand: "lantix.heartbeat" stops at n = 2.
  if (n < 6) return out;
  std::string_view proto = parts[5];
  size_t dash = proto.find('-');
  if (dash == std::string_view::npos) {
    out.protocol = std::string(proto);
    return out;
  }
  out.protocol = std::string(proto.substr(0, dash));
  // Only the first two dashes separate, so "ospfv3-1-ipv6-x" gives process "1" and family
  // "ipv6-x".
  std::string_view tail = proto.substr(dash + 1);
  size_t dash2 = tail.find('-');
  if (dash2 == std::string_view::npos) {
    out.processID = std::string(tail);
    return out;
  }
  out.processID = std::string(tail.substr(0, dash2));
  out.addressFamily = std::string(tail.substr(dash2 + 1));
  return out;
}

// The returned handler owns its logger, label and inner handler, so it may outlive this call.
// Exceptions of types not derived from std::exception are caught too and logged as "unknown
// exception".
bus::Handler safeHandler(logging::Logger log, std::string label, bus::Handler handler) {
  return [log = std::move(log), label = std::move(label), handler = std::move(handler)](
             const std::string& subject, std::string_view data) {
    std::string what;
    try {
      handler(subject, data);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log.Error("NATS handler panicked \u2014 recovered",
              {logging::Panic(what), logging::String("handler", label), logging::String("subject", subject),
               logging::Stack(logging::CurrentStack())});
  };
}

// The feed's enumerator value is the index into received_.
void Engine::countReceived(Feed feed) { received_[static_cast<size_t>(feed)].fetch_add(1); }

void Engine::dropMalformed(const std::string& subject, const Error& err) {
  malformed_.fetch_add(1);
  log_.Warn("failed to unmarshal event", {logging::Err(err), logging::String("subject", subject)});
}

// Subscribes in table order and stops at the first failure, returning it with the entry's phrase.
// Subscriptions made before that stay in subs_. The handlers hold a bare `this` and a copy of ctx,
// so the engine must outlive them.
Status Engine::subscribeCore(const Context& ctx) {
  struct Entry {
    std::string_view subject;
    const char* label;  // nullptr: not wrapped
    bus::Handler handler;
    const char* phrase;
  };
  const Entry table[] = {
      {"lantix.topology.>", nullptr,
       [this, ctx](const std::string& s, std::string_view d) { handleMessage(ctx, s, d); },
       "subscribe to topology events"},
      {"lantix.lsdb.>", "lsdb",
       [this, ctx](const std::string& s, std::string_view d) { handleLSDBEvent(ctx, s, d); },
       "subscribe to lsdb events"},
      {"lantix.adjacency.>", "adjacency",
       [this, ctx](const std::string& s, std::string_view d) { handleAdjacencyEvent(ctx, s, d); },
       "subscribe to adjacency events"},
      {bus::kHeartbeatSubject, "heartbeat",
       [this, ctx](const std::string&, std::string_view d) { handleHeartbeatContext(ctx, d); },
       "subscribe to heartbeats"},
      {bus::kAreaHealthSubject, "area-health",
       [this, ctx](const std::string&, std::string_view d) { handleAreaHealth(ctx, d); },
       "subscribe to area health"},
  };
  for (const auto& e : table) {
    bus::Handler h = e.label ? safeHandler(log_, e.label, e.handler) : e.handler;
    auto sub = mb_.Subscribe(e.subject, std::move(h));
    if (!sub) return Fail(Wrap(sub.error(), e.phrase));
    subs_.push_back(std::move(*sub));
  }
  return Ok();
}

}  // namespace lantix::engine
