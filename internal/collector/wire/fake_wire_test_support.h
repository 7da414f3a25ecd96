// The OSPF collectors' in-memory wire for tests: what a scripted router delivers
// comes out of Next, and what the collector sends is handed to every listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/collector/wire/wire.h"

namespace lantix::collector::wire::testing {


// The collector's side of an in-memory link: frames pushed by the test come out of
// Next as raw IP captures; sends are handed to the test with their destination.
class FakeWire final : public wire::Wire {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    IPAddr dst;
  };
  Status Send(std::span<const uint8_t> packet, const IPAddr& dst) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Code::kUnavailable, "closed");
    for (auto& q : sent_) q.push_back({{packet.begin(), packet.end()}, dst});
    cv_.notify_all();
    return {};
  }
  Result<wire::Packet> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed_ || !inbound_.empty(); });
    if (closed_) return Fail(Code::kUnavailable, "closed");
    if (inbound_.empty()) return Fail(Code::kDeadlineExceeded, "timeout");
    current_ = std::move(inbound_.front());
    inbound_.pop_front();
    return wire::Packet(wire::kLinkTypeRaw, current_);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Deliver(std::vector<uint8_t> frame) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Every listener sees every packet sent; listener 0 always exists.
  size_t AddListener() {
    std::lock_guard lock(mu_);
    sent_.emplace_back();
    return sent_.size() - 1;
  }
  std::optional<Sent> TakeSent(std::chrono::milliseconds timeout, size_t listener = 0) {
    std::unique_lock lock(mu_);
    auto& q = sent_[listener];
    cv_.wait_for(lock, timeout, [&] { return !q.empty() || closed_; });
    if (q.empty()) return std::nullopt;
    auto p = std::move(q.front());
    q.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<uint8_t> current_;
  std::deque<std::deque<Sent>> sent_{1};
};

}  // namespace lantix::collector::wire::testing
