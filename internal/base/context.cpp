/*
 * Builds contexts as a chain of nodes, each holding its parent, a stop source, a deadline and at
 * most one value. Cancellation is pushed down through stop callbacks from parent to child, the
 * deadline is copied into the child when it is made, and values are looked up by walking towards
 * the root. A passed deadline is noticed by comparing with the clock; it does not trigger the stop
 * source, so code waiting on the stop token alone must also look at the deadline.
 */
#include "internal/base/context.h"

#include <vector>

#include <thread>

namespace lantix {

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  // Propagates the parent's stop to this node; lives as long as the node.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    // Without a stop state the root can never be stopped, and NewChild registers no callback on
    // it, so this process-wide node collects none.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

namespace {
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  std::stop_token ptok = parent->source.get_token();
  if (ptok.stop_possible()) {
    // The callback is stored inside the node it stops, so a strong reference here would make the
    // node own itself and never be freed.
    std::weak_ptr<Context::State> weak = s;
    // If the parent is already stopped, the callback runs during this construction and the child
    // starts out cancelled.
    s->link.emplace(ptok, std::function<void()>([weak] {
                      if (auto me = weak.lock()) me->source.request_stop();
                    }));
  }
  return s;
}
}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto me = weak.lock()) me->source.request_stop();
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // A child can only shorten the time it inherits: with 5s left on the parent, asking for 10s
  // leaves 5s.
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent.state_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

Context Context::Rebase(const Context& ctx, const Context& ancestor, const Context& onto) {
  std::vector<const State*> gained;
  // Nodes are matched by identity, not by their contents. The walk collects the newest value
  // first, so the loop below replays it backwards: if a key was set to 1 and then 2, 2 is added
  // last and remains the one Value finds.
  for (const State* s = ctx.state_.get(); s && s != ancestor.state_.get(); s = s->parent.get())
    if (s->has_value) gained.push_back(s);
  Context out = onto;
  for (auto it = gained.rbegin(); it != gained.rend(); ++it) out = WithValue(out, (*it)->key, (*it)->value);
  return out;
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  // Cancellation is tested first, so a context that was cancelled and is also past its deadline
  // reports canceled.
  if (state_->source.stop_requested()) return Fail(Code::kCanceled, "context canceled");
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return Fail(Code::kDeadlineExceeded, "context deadline exceeded");
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool hits_deadline = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    hits_deadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = state_->source.get_token();
  // The predicate is always false, so spurious wakeups go back to waiting and only a stop request
  // or the time limit ends it. With 3s left before the deadline, a 10s sleep ends after 3s and
  // returns false.
  cv.wait_until(lock, tok, until, [] { return false; });
  if (tok.stop_requested()) return false;
  return !hits_deadline;
}

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    // The returned pointer refers into the node, so it is valid only while some context keeps that
    // node alive.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

RootContext NewRootContext() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Background cannot be stopped, so give the root a stop source of its own.
  return {ctx, cancel};
}

}  // namespace lantix
