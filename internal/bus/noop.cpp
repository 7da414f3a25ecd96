/*
 * Holds no state, so calls work in any order, even after Close; a handler given to Subscribe is
 * dropped without being called.
 */
#include "internal/bus/noop.h"

namespace lantix::bus {
namespace {

class NoopSubscription final : public Subscription {
 public:
  Status Unsubscribe() override { return Ok(); }
};

}  // namespace

Status Noop::Publish(std::string_view, std::string_view) { return Ok(); }

Result<std::unique_ptr<Subscription>> Noop::Subscribe(std::string_view, Handler) {
  return std::make_unique<NoopSubscription>();
}

void Noop::Close() {}

}  // namespace lantix::bus
