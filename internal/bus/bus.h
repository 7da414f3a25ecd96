// The message bus: plain publish/subscribe of bytes on dot-separated subjects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::bus {

// Receives the subject a message arrived on and its payload. One subscription gets
// its messages one at a time in arrival order; different subscriptions run concurrently.
using Handler = std::function<void(const std::string& subject, std::string_view data)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual Status Unsubscribe() = 0;
};

class MessageBus {
 public:
  virtual ~MessageBus() = default;
  // Fire and forget: no reply, persistence, queueing or retry.
  virtual Status Publish(std::string_view subject, std::string_view data) = 0;
  // A trailing ">" matches one or more further tokens, "*" exactly one.
  virtual Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler) = 0;
  virtual void Close() = 0;
};

}  // namespace lantix::bus
