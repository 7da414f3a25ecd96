/*
 * Takes topology snapshots from bus messages or direct calls and hands them to a fixed pool of
 * workers, each reading its own bounded queue. Both entry points end in dispatchSnapshot, which
 * picks the queue from the area key, so snapshots of one area stay on one worker in the order they
 * were pushed. The worker runs each item through the pipeline, records metrics and, for a direct
 * call, answers through the item's one-slot result. The workers have to be started before anything
 * is dispatched. Waits on a queue or a result also end when their context does.
 */
#include "internal/engine/workers.h"

#include <exception>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/bus/area_key.h"
#include "internal/bus/json.h"
#include "internal/engine/engine.h"
#include "internal/engine/snapshot_decode.h"
#include "internal/engine/snapshot_intake.h"

namespace lantix::engine {

void appliedSlot::Send(Status result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;  // exactly one value; a second send is a no-op
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> appliedSlot::Wait(const Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.StopToken();
  // The predicate is tested before sleeping, so a result sent before this call is found at once.
  // The return value can be ignored because result_ is read under the same lock just after.
  cv_.wait_until(lock, stop, until, [&] { return result_.has_value(); });
  return result_;
}

bool SnapshotQueue::Push(const Context& ctx, snapshotWork item) {
  // With room in the queue, the wait below would succeed even on an ended context, so that case is
  // refused here first.
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.StopToken();
  if (!not_full_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
  items_.push_back(std::move(item));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

std::optional<snapshotWork> SnapshotQueue::Pop(const Context& ctx) {
  // Items still queued at shutdown are abandoned.
  if (ctx.Done()) return std::nullopt;
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.StopToken();
  if (!not_empty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  snapshotWork item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return item;
}

size_t SnapshotQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::string snapshotAreaKey(const bus::TopologySnapshotEvent& evt) {
  return bus::AreaKey(evt.Network, evt.ASN, evt.Domain, evt.Protocol, evt.ProcessID.String(), evt.AddressFamily,
                      evt.AreaID);
}

void Engine::startSnapshotWorkers(const Context& ctx) {
  snapshotCh_.clear();
  for (size_t i = 0; i < kSnapshotWorkers; ++i) snapshotCh_.push_back(std::make_unique<SnapshotQueue>(kSnapshotQueueDepth));
  // Threads start only once all queues exist: a worker indexes snapshotCh_, which must not grow
  // under it. Each thread keeps its own copy of ctx.
  for (size_t i = 0; i < kSnapshotWorkers; ++i) {
    snapshotWorkers_.emplace_back([this, ctx, i] { runSnapshotWorker(ctx, i); });
  }
  log_.Info("snapshot worker pool started", {logging::Int("workers", kSnapshotWorkers),
                                             logging::Int("queue_depth", kSnapshotQueueDepth)});
}

// The inner loop returns normally only when its context has ended, so going round again means an
// exception. The restart uses the same index and thus the same queue, which still holds the later
// items in order.
void Engine::runSnapshotWorker(const Context& ctx, size_t index) {
  for (;;) {
    std::string what;
    bool crashed = false;
    try {
      runSnapshotWorkerInner(ctx, index);
    } catch (const std::exception& e) {
      crashed = true;
      what = e.what();
    } catch (...) {
      crashed = true;
      what = "unknown exception";
    }
    if (crashed) {
      log_.Error("recovered panic, restarting worker",
                 {logging::Panic(what), logging::String("task", "snapshot-worker"), logging::Int("worker", index),
                  logging::Stack(logging::CurrentStack())});
    }
    if (ctx.Done()) return;
    std::this_thread::sleep_for(kWorkerRestartDelay);
  }
}

void Engine::runSnapshotWorkerInner(const Context& ctx, size_t index) {
  SnapshotQueue& queue = *snapshotCh_[index];
  for (;;) {
    auto item = queue.Pop(ctx);
    if (!item) return;
    // Counted before processing, so snapshots that fail or throw are included.
    snapshotsTaken_.fetch_add(1);
    auto start = std::chrono::steady_clock::now();
    Status result = pipeline_.processSnapshot(ctx, index, *item);
    if (!result) {
      log_.Error("failed to process topology snapshot", {logging::Err(result.error())});
      if (metrics_) metrics_->SnapshotErrors().Inc();
    } else if (metrics_) {
      metrics_->ObserveSnapshot(item->evt.AreaID, std::chrono::steady_clock::now() - start,
                                item->evt.Devices ? item->evt.Devices->size() : 0,
                                item->evt.Links ? item->evt.Links->size() : 0);
    }
    // Sent for a failed snapshot too, so applySnapshot's caller receives the pipeline's own error.
    if (item->applied) item->applied->Send(result);
  }
}

void Engine::handleMessage(const Context& ctx, const std::string& subject, std::string_view payload) {
  // A snapshot that may be skipped on its publisher hash is decoded in full only when
  // its worker finds that it is not: an unchanged area then costs a look at both ends
  // of its text (or, in another member order, a walk over its members). The worker
  // keeps the message's text for the full decode.
  auto header = readSnapshotHeaderEnds(payload);
  // Empty means no padded copy was made yet; the code below uses that to avoid copying the payload
  // twice.
  std::string body;
  if (!header) {
    body = paddedSnapshotCopy(payload);
    header = readSnapshotHeader(body);
  }
  // The full decode is put off only for a nonzero hash with no truncation flag. A flag that is
  // present, whatever its value, takes the full decode below.
  if (header && header->evt.Type == bus::kTopologySnapshotType && header->evt.TopoHash != 0 &&
      !header->evt.LSDBTruncated.has_value()) {
    countReceived(Feed::kTopology);
    log_.Debug("received topology snapshot",
               {logging::String("collector", header->evt.CollectorID), logging::String("area", header->evt.AreaID),
                logging::Int("bytes", payload.size())});
    if (body.empty()) body = paddedSnapshotCopy(payload);
    snapshotWork work;
    work.evt = std::move(header->evt);
    work.body = pendingSnapshotBody{subject, std::move(body), header->hasDevices};
    dispatchSnapshot(ctx, std::move(work));
    return;
  }
  auto evt = body.empty() ? decodeSnapshot(payload) : decodeSnapshot(body);
  if (!evt) return dropMalformed(subject, evt.error());
  // Well-formed messages of another type are ignored here and are neither malformed nor counted as
  // received.
  if (evt->Type != bus::kTopologySnapshotType) return;
  countReceived(Feed::kTopology);
  log_.Debug("received topology snapshot",
             {logging::String("collector", evt->CollectorID), logging::String("area", evt->AreaID),
              logging::Int("devices", evt->Devices ? evt->Devices->size() : 0),
              logging::Int("links", evt->Links ? evt->Links->size() : 0)});
  dispatchSnapshot(ctx, snapshotWork{std::move(*evt), nullptr});
}

void Engine::dispatchSnapshot(const Context& ctx, snapshotWork work) {
  // Without queues the snapshot is discarded, and WorkerIndex is never asked to choose among zero.
  if (snapshotCh_.empty()) return;
  size_t idx = bus::WorkerIndex(snapshotAreaKey(work.evt), snapshotCh_.size());
  // Waits while the queue is full; a context that ends first drops the item.
  (void)snapshotCh_[idx]->Push(ctx, std::move(work));
}

Status Engine::applySnapshot(const Context& ctx, snapshotWork work) {
  // Shared with the worker, so a late Send still has a live slot after this caller has given up.
  auto slot = std::make_shared<appliedSlot>();
  work.applied = slot;
  dispatchSnapshot(ctx, std::move(work));
  // The deadline starts after dispatch, so time spent waiting for room in the queue does not count
  // against it.
  auto result = slot->Wait(ctx, std::chrono::steady_clock::now() + kApplyTimeout);
  if (result) return *result;
  if (ctx.Done()) return ctx.Err();
  return Fail(Code::kUnavailable, "snapshot application acknowledgement timed out after 1m15s");
}

}  // namespace lantix::engine
