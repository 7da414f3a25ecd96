/*
 * Moves log lines from the threads that log to one worker thread that publishes them. OnLine runs
 * on the logging thread and appends to a queue under the mutex; Loop takes the queued lines out in
 * batches and publishes them in order. Close ends this in a fixed sequence: detach the hook, mark
 * the state closed, then join the worker once it has drained the queue.
 */
#include "internal/bus/loghook/loghook.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/bus/json.h"
#include "internal/bus/log_entry.h"
#include "internal/bus/subjects.h"

namespace lantix::bus::loghook {

struct Republisher::State : logging::Hook {
  // A queue size of 0 becomes 1; with a capacity of 0, OnLine would find the queue full on each
  // call and drop the line.
  State(logging::Logger log, MessageBus& b, std::string svc, Options o)
      : logger(std::move(log)), bus(b), service(std::move(svc)), capacity(o.queue_size > 0 ? o.queue_size : 1) {}

  void OnLine(const logging::Record& r) override {
    // Built before taking the lock so the lock is held only for the push.
    LogEntry e{
        .Type = std::string(kLogEntryType),
        .Timestamp = FormatRFC3339(r.time),
        .Level = std::string(logging::LevelName(r.level)),
        .Service = service,
        .Message = std::string(r.message),
        .Fields = logging::FieldsJSON(r.fields),
    };
    {
      std::lock_guard lock(mu);
      // A call that was already under way when the hook was removed can arrive here after the
      // worker has drained the queue and left.
      if (closed) return;
      if (queue.size() >= capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue.push_back(std::move(e));
    }
    cv.notify_one();
  }

  void Loop() {
    // Whatever this thread logs (including inside the bus) stays off the bus.
    logging::SuppressHooks no_republish;
    bool failing = false;
    std::deque<LogEntry> batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;  // closed and drained
        // Taking the whole backlog frees the queue at once and lets publishing run unlocked. With
        // a capacity of 8, eight more lines can wait while an earlier batch is still going out.
        batch.swap(queue);
      }
      for (const LogEntry& e : batch) {
        auto st = PublishJSON(bus, LogsSubject(service, e.Level), e);
        if (st) {
          published.fetch_add(1, std::memory_order_relaxed);
          // A success arms the warning again: refused, refused, accepted, refused gives two
          // warnings.
          failing = false;
          continue;
        }
        failed.fetch_add(1, std::memory_order_relaxed);
        // One line when publishing starts failing, not one per refused line.
        if (!failing) {
          failing = true;
          logger.Warn("failed to republish log lines on the bus", {logging::Err(st.error())});
        }
      }
      batch.clear();
    }
  }

  logging::Logger logger;
  MessageBus& bus;
  const std::string service;
  const size_t capacity;

  std::mutex mu;  // guards queue, closed
  std::condition_variable cv;
  std::deque<LogEntry> queue;
  bool closed = false;

  std::atomic<uint64_t> dropped{0}, failed{0}, published{0};
  std::thread worker;
  std::once_flag close_once;
};

std::unique_ptr<Republisher> Republisher::Attach(const logging::Logger& logger, MessageBus& bus,
                                                 std::string service, Options options) {
  std::unique_ptr<Republisher> r(new Republisher());
  r->state_ = std::make_shared<State>(logger, bus, std::move(service), options);
  // The worker holds a plain pointer, which stays valid because Close joins the thread before
  // state_ is released.
  State* s = r->state_.get();
  s->worker = std::thread([s] { s->Loop(); });
  logger.AddHook(r->state_);
  return r;
}

Republisher::~Republisher() { Close(); }

void Republisher::Close() {
  if (!state_) return;
  // A second caller waits here until the first has finished, so the worker has stopped whenever
  // Close returns.
  std::call_once(state_->close_once, [this] {
    state_->logger.RemoveHook(state_.get());
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_one();
    if (state_->worker.joinable()) state_->worker.join();
  });
}

uint64_t Republisher::Dropped() const { return state_->dropped.load(); }
uint64_t Republisher::Failed() const { return state_->failed.load(); }
uint64_t Republisher::Published() const { return state_->published.load(); }

}  // namespace lantix::bus::loghook
