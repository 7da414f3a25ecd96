// How the listener reads a request's body once the request is admitted: the bytes it
// holds of the bodies' budget (counted by its caller), its deadline, and the floor of
// its rate. Private to the listener (server.cpp): it reads through Beast.
#pragma once

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/httpd/byte_budget.h"

namespace lantix::api::httpd {

// A body is judged against the floor of its rate only after this much time: its first
// bytes may be slow to come (a client's TCP window opening, a 100 Continue's trip).
inline constexpr auto kBodyGrace = std::chrono::seconds(2);
// A crowded listener's deadlines are this part of the set ones, for what makes no
// progress: a connection waiting for a request, one reading a header, a body arriving
// slower than the floor.
inline constexpr int kCrowdedDivisor = 4;

// How long `bytes` take at `rate` bytes a second.
std::chrono::steady_clock::duration BytesAtRate(int64_t bytes, int64_t rate);

// The body of the request a connection reads now; one per connection, used request
// after request. What it read so far and since when are read from the accepting thread
// too (whether the connection's place may be taken for a new one).
class BodyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget`: the bodies' budget of the listener; `min_rate`: the floor, bytes a second
  // (0: none); `crowded`: whether the listener is near its bound of connections now.
  BodyReader(ByteBudget* budget, int64_t min_rate, std::function<bool()> crowded)
      : budget_(budget), min_rate_(min_rate), crowded_(std::move(crowded)) {}
  ~BodyReader() { Give(); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // A new request: its room not yet judged.
  void Reset() { checked_ = false; }
  bool Checked() const { return checked_; }
  // Judges once whether a body of the declared length (without one, any body) fits
  // beside the bodies in flight, the whole budget's and its caller's part; the bytes
  // it then takes as they arrive count as its caller's.
  ByteBudget::Verdict Admit(const std::string& caller, std::optional<std::uint64_t> length);
  // Why the last read past the budget was refused: the whole budget, or the caller's.
  ByteBudget::Verdict Refused() const { return refused_; }

  // The body begins to be read now, until `deadline` at the latest, or `crowded_deadline`
  // while the listener is crowded and the body arrives slower than its floor.
  void Begin(Clock::time_point deadline, Clock::time_point crowded_deadline);
  // Whether it arrives slower than the floor, on average since it began (false without
  // a floor).
  bool BelowFloor(Clock::time_point now) const;
  // When the read armed now must have ended: the body's deadline (the crowded one while
  // it makes too little progress), and the time its bytes so far allow at the floor's
  // rate after the grace.
  Clock::time_point ReadUntil(Clock::time_point now) const;
  // Counts `n` bytes arrived; `counted`: they are held in memory and count in the
  // budget. False, counting nothing in the budget, when they pass it (Refused says why).
  bool Arrived(int64_t n, bool counted);
  // Gives back what the request's body held of the budget.
  void Give();

  // Reads the body a part at a time into `p`, each read bounded by ReadUntil; `done`
  // gets the error that ended it (no_buffer_space past the budget), or none when the
  // body is whole. `keep` holds the connection while a read is outstanding.
  template <class Stream, class Buffer, class Parser>
  void ReadSome(Stream& stream, Buffer& buffer, Parser& p, bool counted, std::shared_ptr<void> keep,
                std::function<void(boost::beast::error_code)> done) {
    stream.expires_at(ReadUntil(Clock::now()));
    boost::beast::http::async_read_some(
        stream, buffer, p,
        [this, &stream, &buffer, &p, counted, keep = std::move(keep), done = std::move(done)](
            boost::beast::error_code ec, size_t n) mutable {
          if (!Arrived(static_cast<int64_t>(n), counted) && !ec) ec = boost::asio::error::no_buffer_space;
          if (ec || p.is_done()) return done(ec);
          ReadSome(stream, buffer, p, counted, std::move(keep), std::move(done));
        });
  }

  // Makes a new file in `dir` (made with mode 0700 when missing) for a body spooled to
  // disk: its path, or why it could not be made.
  static bool MakeSpoolFile(const std::string& dir, std::string& path, std::string& why);

 private:
  ByteBudget* budget_;
  const int64_t min_rate_;
  std::function<bool()> crowded_;
  std::string caller_;
  bool checked_ = false;
  ByteBudget::Verdict refused_ = ByteBudget::Verdict::kFits;
  int64_t held_ = 0;  // bytes of this body counted in the budget
  Clock::time_point deadline_, crowded_deadline_;
  std::atomic<Clock::rep> since_{0};
  std::atomic<int64_t> read_{0};
};

}  // namespace lantix::api::httpd
