// The recording of one terminal session: everything the browser was shown, cut into
// 4096-byte chunks, encrypted when the API has a credential key, stored on a writer
// task of its own. Chunks that pile up while the store is busy go to it in one
// batched insert; when even that falls behind, Record holds the output back for up to
// kRecorderWait before it drops a piece.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/logging/logging.h"

namespace lantix::store {
class SSHStore;
}
namespace lantix::crypto {
class Encryptor;
}

namespace lantix::terminal {

inline constexpr size_t kChunkSize = 4096;
// Whole chunks waiting for the writer; output offered beyond them is dropped from
// the recording (the terminal still shows it).
inline constexpr size_t kRecorderQueue = 64;
inline constexpr std::chrono::milliseconds kRecorderWait{1000};
inline constexpr size_t kInsertsInFlight = 2;

class SessionRecorder {
 public:
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Copies the bytes for the writer; safe from several tasks at once. Waits only
  // while the queue is full (at most kRecorderWait). Ignored once Flush has begun.
  void Record(std::string_view bytes);
  // Stores what is left (the last, shorter chunk included) and waits for the writer.
  void Flush();
  // Pieces of output left out of the recording because the queue was full.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  friend std::unique_ptr<SessionRecorder> newSessionRecorder(store::SSHStore&, std::string,
                                                             std::shared_ptr<const crypto::Encryptor>,
                                                             logging::Logger);
  SessionRecorder(store::SSHStore& st, std::string session_id, std::shared_ptr<const crypto::Encryptor> enc,
                  logging::Logger log);
  void writer();
  void store(std::deque<std::string>& chunks);

  store::SSHStore& store_;
  std::string session_id_;
  std::shared_ptr<const crypto::Encryptor> encryptor_;
  logging::Logger log_;

  std::mutex mu_;
  std::condition_variable cv_;    // work for the writer
  std::condition_variable room_;  // room in the queue
  std::string buf_;                  // under kChunkSize bytes
  std::deque<std::string> chunks_;   // whole chunks for the writer
  bool closing_ = false;
  bool flushed_ = false;
  int chunk_idx_ = 0;  // owned by the writer
  std::deque<std::future<void>> inflight_;  // owned by the writer
  std::atomic<int64_t> dropped_{0};
  std::thread thread_;
};

// A started recorder for the session.
std::unique_ptr<SessionRecorder> newSessionRecorder(store::SSHStore& st, std::string session_id,
                                                    std::shared_ptr<const crypto::Encryptor> enc,
                                                    logging::Logger log);

}  // namespace lantix::terminal
