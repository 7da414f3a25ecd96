// The listener's byte budgets (the request bodies being read or waiting for a worker,
// the answers waiting to be sent) and what one caller may hold of each.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lantix::api::httpd {

// Bytes held by the connections together, and by each caller (the account, or a
// stranger's network) within them. The whole budget is shared; one caller holds at
// most its part of it, so that one caller's many bodies or unread answers leave the
// others theirs. One holding always fits when nothing else is held (of everyone, for
// the whole; of the caller, for its part), as one body is always read: a holding larger
// than a part is slow to make room for, never refused for good.
class ByteBudget {
 public:
  enum class Verdict { kFits, kFull, kCallerFull };

  // `caller_percent`: a caller's part, 1 to 100 (0 or 100: the whole budget).
  ByteBudget(int64_t total, int caller_percent);

  // Whether `want` bytes more for `caller` fit, counting `own` bytes that the asking
  // request already holds (which do not stand in its own way), and take them when they
  // do. An empty caller is bound by the whole budget alone.
  Verdict Take(const std::string& caller, int64_t want, int64_t own = 0);
  // Whether they would fit, taking nothing.
  Verdict Fits(const std::string& caller, int64_t want, int64_t own = 0) const;
  void Give(const std::string& caller, int64_t bytes);

  int64_t Total() const { return total_; }
  int64_t CallerPart() const { return part_; }
  int64_t Held() const;
  int64_t HeldBy(const std::string& caller) const;

 private:
  Verdict Judge(const std::string& caller, int64_t want, int64_t own) const;

  const int64_t total_;
  const int64_t part_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
  std::unordered_map<std::string, int64_t> by_caller_;
};

// A sixteenth of the physical memory, within 256 MiB and 1 GiB.
int64_t DefaultHeavyBudget();
// A sixty-fourth of the physical memory, within 64 MiB and 256 MiB.
int64_t DefaultUnsentBudget();
// As DefaultUnsentBudget: a sixty-fourth of the physical memory, within 64 and 256 MiB.
int64_t DefaultBodyBudget();

}  // namespace lantix::api::httpd
