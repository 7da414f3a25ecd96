/*
 * Keeps two tallies under one mutex, the bytes held by everyone and those held per named caller.
 * Take judges and adds within a single lock, so concurrent takers cannot both win the same room,
 * while an answer from Fits may be outdated once it returns. Give must name the caller used in
 * Take, or the tallies drift apart. The default sizes are derived from physical memory.
 */
#include "internal/api/httpd/byte_budget.h"

#include <algorithm>

#include <unistd.h>

namespace lantix::api::httpd {

namespace {

int64_t PhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; the resulting 0 makes the defaults fall to their lower bounds.
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : 0;
}

}  // namespace

ByteBudget::ByteBudget(int64_t total, int caller_percent)
    : total_(total),
      part_(caller_percent > 0 && caller_percent < 100 ? std::max<int64_t>(1, total / 100 * caller_percent) : total) {}

ByteBudget::Verdict ByteBudget::Judge(const std::string& caller, int64_t want, int64_t own) const {
  // With a total of 100, a request that holds all 90 held bytes may take 20 more; if 30 of the 90
  // are others', it gets kFull. This test precedes the caller's, so kFull wins when both limits
  // are passed.
  if (held_ - own > 0 && held_ + want > total_) return Verdict::kFull;
  if (caller.empty()) return Verdict::kFits;
  auto at = by_caller_.find(caller);
  const int64_t mine = at == by_caller_.end() ? 0 : at->second;
  if (mine - own > 0 && mine + want > part_) return Verdict::kCallerFull;
  return Verdict::kFits;
}

ByteBudget::Verdict ByteBudget::Fits(const std::string& caller, int64_t want, int64_t own) const {
  std::lock_guard lock(mu_);
  return Judge(caller, want, own);
}

ByteBudget::Verdict ByteBudget::Take(const std::string& caller, int64_t want, int64_t own) {
  std::lock_guard lock(mu_);
  const Verdict v = Judge(caller, want, own);
  if (v != Verdict::kFits) return v;
  held_ += want;
  if (!caller.empty()) by_caller_[caller] += want;
  return v;
}

void ByteBudget::Give(const std::string& caller, int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  held_ -= bytes;
  if (caller.empty()) return;
  // Dropping entries that reach zero keeps the map to callers that hold something.
  if (auto at = by_caller_.find(caller); at != by_caller_.end() && (at->second -= bytes) <= 0) by_caller_.erase(at);
}

int64_t ByteBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t ByteBudget::HeldBy(const std::string& caller) const {
  std::lock_guard lock(mu_);
  auto at = by_caller_.find(caller);
  return at == by_caller_.end() ? 0 : at->second;
}

int64_t DefaultHeavyBudget() {
  constexpr int64_t kMiB = 1 << 20;
  // 8 GiB of memory gives 512 MiB; 2 GiB would give 128 and is raised to 256.
  return std::clamp<int64_t>(PhysicalMemory() / 16, 256 * kMiB, 1024 * kMiB);
}

int64_t DefaultUnsentBudget() {
  constexpr int64_t kMiB = 1 << 20;
  return std::clamp<int64_t>(PhysicalMemory() / 64, 64 * kMiB, 256 * kMiB);
}

int64_t DefaultBodyBudget() { return DefaultUnsentBudget(); }

}  // namespace lantix::api::httpd
