#include "internal/terminal/recorder.h"

#include <chrono>
#include <future>
#include <vector>

#include "internal/base/context.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/ssh.h"

namespace lantix::terminal {

std::unique_ptr<SessionRecorder> newSessionRecorder(store::SSHStore& st, std::string session_id,
                                                    std::shared_ptr<const crypto::Encryptor> enc,
                                                    logging::Logger log) {
  return std::unique_ptr<SessionRecorder>(new SessionRecorder(st, std::move(session_id), std::move(enc), log));
}

SessionRecorder::SessionRecorder(store::SSHStore& st, std::string session_id,
                                 std::shared_ptr<const crypto::Encryptor> enc, logging::Logger log)
    : store_(st), session_id_(std::move(session_id)), encryptor_(std::move(enc)), log_(log) {
  thread_ = std::thread([this] { writer(); });
}

SessionRecorder::~SessionRecorder() { Flush(); }

void SessionRecorder::Record(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::unique_lock lock(mu_);
    if (closing_) return;
    size_t whole = (buf_.size() + bytes.size()) / kChunkSize;
    // A busy store holds the output back for a moment (the device then waits on TCP)
    // rather than leaving a hole in the recording; a store that stays stuck loses
    // pieces, with a warning.
    auto fits = [&] { return closing_ || chunks_.size() + whole <= kRecorderQueue || chunks_.empty(); };
    if (!fits()) room_.wait_for(lock, kRecorderWait, fits);
    if (closing_) return;
    if (!fits()) {
      dropped_.fetch_add(1);
      log_.Warn("session recorder channel full, dropping chunk");
      return;
    }
    buf_.append(bytes);
    if (buf_.size() < kChunkSize) return;
    size_t at = 0;
    for (; buf_.size() - at >= kChunkSize; at += kChunkSize) chunks_.emplace_back(buf_.substr(at, kChunkSize));
    buf_.erase(0, at);
  }
  cv_.notify_one();
}

void SessionRecorder::Flush() {
  {
    std::lock_guard lock(mu_);
    if (flushed_) return;
    flushed_ = true;
    closing_ = true;
  }
  cv_.notify_one();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionRecorder::writer() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !chunks_.empty(); });
    std::deque<std::string> batch;
    batch.swap(chunks_);
    room_.notify_all();
    bool last = closing_;
    if (last && !buf_.empty()) {
      batch.push_back(std::move(buf_));
      buf_.clear();
    }
    lock.unlock();
    store(batch);
    if (last) {
      for (auto& f : inflight_) f.wait();
      inflight_.clear();
    }
    lock.lock();
    if (last && chunks_.empty()) return;
  }
}

// Encrypts each chunk and stores consecutive ones together; a chunk that fails to
// encrypt or a batch that fails to insert leaves a gap in the indexes.
void SessionRecorder::store(std::deque<std::string>& chunks) {
  std::vector<std::vector<uint8_t>> run;
  int run_first = chunk_idx_;
  // Up to kInsertsInFlight batches are stored at once, each on a connection of its
  // own, while the writer encrypts the next one.
  auto flush_run = [&] {
    if (run.empty()) return;
    while (inflight_.size() >= kInsertsInFlight) {
      inflight_.front().wait();
      inflight_.pop_front();
    }
    inflight_.push_back(std::async(std::launch::async, [this, first = run_first, rows = std::move(run)] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      if (auto st = store_.AppendSessionLogs(ctx, session_id_, first, rows); !st)
        log_.Error("failed to write session log chunk",
                   {logging::Int("chunk", first), logging::Int("chunks", rows.size()), logging::Err(st.error())});
      cancel();
    }));
    run.clear();
  };
  for (auto& c : chunks) {
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    std::vector<uint8_t> data;
    if (encryptor_) {
      auto enc = encryptor_->EncryptBytes(piece, "");
      if (!enc) {
        log_.Error("failed to encrypt session log chunk", {logging::Int("chunk", chunk_idx_), logging::Err(enc.error())});
        flush_run();
        ++chunk_idx_;
        run_first = chunk_idx_;
        continue;
      }
      data = std::move(*enc);
    } else {
      data.assign(piece.begin(), piece.end());
    }
    if (run.empty()) run_first = chunk_idx_;
    run.push_back(std::move(data));
    ++chunk_idx_;
  }
  flush_run();
}

}  // namespace lantix::terminal
