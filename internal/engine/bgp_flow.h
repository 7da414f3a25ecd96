// The engine's side of the numbered hand-off of RIB streams from the BMP server
// (internal/bus/flow.h): it records, in bus order, which items of each session
// arrived, grants credit for the items whose work is done, and answers probes, so
// that the BMP server never has more than its window outstanding and learns of any
// item the engine missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/logging/logging.h"

namespace lantix::engine {

class bgpFlow {
 public:
  // `publish` sends one credit payload on the credit subject.
  using PublishFn = std::function<void(const std::string& payload)>;
  bgpFlow(std::string engineID, PublishFn publish, logging::Logger log);
  ~bgpFlow();
  bgpFlow(const bgpFlow&) = delete;
  bgpFlow& operator=(const bgpFlow&) = delete;

  // Greets the BMP servers and starts granting credit.
  void Start();
  void Stop();
  // At intake, in bus order: records the item; false when an item before it never
  // arrived (the session is then marked and its sender told).
  bool Received(uint64_t session, uint64_t seq);
  // After the item's work: the item may be granted.
  void Done(uint64_t session, uint64_t seq);
  // Whether the session missed items.
  bool Gapped(uint64_t session);
  // A probe from a BMP server (in bus order behind its items).
  void Probe(std::string_view payload);
  const std::string& EngineID() const { return engine_; }

 private:
  struct session {
    uint64_t received = 0;     // every item up to this one arrived
    uint64_t done = 0;         // ... and its work is done
    std::set<uint64_t> ahead;  // done items past `done` (work may finish out of order)
    uint64_t granted = 0;      // the last credit sent
    bool gap = false;
    bool gapSent = false;
    bool answer = false;  // a probe waits for an answer
    std::chrono::steady_clock::time_point last{};
  };
  void run();
  void publishCredit(uint64_t id, uint64_t seq, bool gap);

  const std::string engine_;
  PublishFn publish_;
  logging::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool dirty_ = false;
  std::unordered_map<uint64_t, session> sessions_;
  std::thread thread_;
};

}  // namespace lantix::engine
