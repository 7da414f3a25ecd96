/*
 * Meters one request body against a shared ByteBudget and a clock. Admit names the caller and only
 * asks whether the body would fit, reserving nothing; Begin then restarts the clock and byte
 * count. Each read is armed with ReadUntil and reports to Arrived, which does the actual taking,
 * and Give returns the sum in held_.
 */
#include "internal/api/httpd/body_reader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace lantix::api::httpd {

std::chrono::steady_clock::duration BytesAtRate(int64_t bytes, int64_t rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
}

ByteBudget::Verdict BodyReader::Admit(const std::string& caller, std::optional<std::uint64_t> length) {
  checked_ = true;
  caller_ = caller;
  // Without a length, 1 byte is asked for, enough to be refused by an exhausted budget; halving
  // the maximum leaves Judge's additions headroom against overflow.
  const int64_t want = length ? static_cast<int64_t>(std::min<std::uint64_t>(*length, INT64_MAX / 2)) : 1;
  return budget_->Fits(caller_, want, held_);
}

void BodyReader::Begin(Clock::time_point deadline, Clock::time_point crowded_deadline) {
  deadline_ = deadline;
  crowded_deadline_ = std::min(deadline, crowded_deadline);
  read_ = 0;
  refused_ = ByteBudget::Verdict::kFits;
  since_ = Clock::now().time_since_epoch().count();
}

bool BodyReader::BelowFloor(Clock::time_point now) const {
  if (min_rate_ <= 0) return false;
  const auto since = Clock::time_point(Clock::duration(since_.load()));
  // At a floor of 1000 bytes a second, 5000 bytes read count as too slow once over 5 s have
  // passed; the grace is not added here.
  return now > since + BytesAtRate(read_.load(), min_rate_);
}

BodyReader::Clock::time_point BodyReader::ReadUntil(Clock::time_point now) const {
  auto until = deadline_;
  // Near the bound of connections only a body that makes too little progress (or any,
  // where no floor tells progress) has its deadline shortened: a legitimate upload at
  // or above the floor keeps the whole read limit while others hold idle places.
  if (crowded_ && crowded_() && (min_rate_ <= 0 || BelowFloor(now))) until = crowded_deadline_;
  if (min_rate_ > 0) {
    const auto since = Clock::time_point(Clock::duration(since_.load()));
    // With those numbers the read may last until 7 s after Begin, and further bytes push that
    // limit out.
    until = std::min(until, since + kBodyGrace + BytesAtRate(read_.load(), min_rate_));
  }
  return until;
}

bool BodyReader::Arrived(int64_t n, bool counted) {
  read_ += n;
  if (!counted || n <= 0) return true;
  // held_ goes along as the body's own share, so it does not block itself; a refusal leaves held_
  // unchanged, matching what was taken.
  const ByteBudget::Verdict v = budget_->Take(caller_, n, held_);
  if (v != ByteBudget::Verdict::kFits) {
    refused_ = v;
    return false;
  }
  held_ += n;
  return true;
}

void BodyReader::Give() {
  if (held_ > 0) budget_->Give(caller_, held_);
  // Zeroing makes a repeated call harmless, as when the destructor follows an explicit Give.
  held_ = 0;
}

bool BodyReader::MakeSpoolFile(const std::string& dir, std::string& path, std::string& why) {
  std::error_code fec;
  std::filesystem::create_directories(dir, fec);
  if (fec) {
    why = fec.message();
    return false;
  }
  ::chmod(dir.c_str(), 0700);
  path = dir + "/lantix-upload-XXXXXX.part";
  // The 5 is the length of ".part"; mkstemps fills in the X's inside path itself, and the empty
  // file stays after the close.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace lantix::api::httpd
