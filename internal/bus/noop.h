// A bus that goes nowhere, for a collector built without one.
#pragma once

#include "internal/bus/bus.h"

namespace lantix::bus {

// Publish accepts and drops everything without error; Subscribe returns a
// subscription that never delivers; Close does nothing.
class Noop final : public MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override;
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, Handler handler) override;
  void Close() override;
};

}  // namespace lantix::bus
