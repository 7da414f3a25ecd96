#include "internal/isis/lsdb.h"

namespace lantix::isis {

LSDB::LSDB(logging::Logger logger, LSDBOptions options)
    : log_(std::move(logger)),
      capacity_(options.capacity),
      now_(options.now ? std::move(options.now) : std::function<Time()>(Now)) {}

std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options) {
  return std::make_unique<LSDB>(std::move(logger), std::move(options));
}

LSDB::Callbacks LSDB::TakeCallbacks() const {
  std::lock_guard lock(cb_mu_);
  return Callbacks{on_change_, on_lsp_change_};
}

bool LSDB::Install(const LSP& lsp) {
  Time now = now_();
  const char* action = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(lsp.LSPID);
    if (it == entries_.end()) {
      if (entries_.size() >= capacity_) {
        lock.unlock();
        log_.Warn("LSDB at capacity, rejecting LSP",
                  {logging::Int("capacity", capacity_), logging::String("lsp_id", lsp.LSPID.String())});
        return false;
      }
      entries_.emplace(lsp.LSPID, LSPEntry{lsp, now, now});
      action = "install";
    } else {
      if (it->second.LSP.SeqNumber >= lsp.SeqNumber) return false;
      // A copy replacing one stored under a second ago is kept, but reported by
      // nobody: a router refreshing that fast would otherwise flood the callbacks.
      bool quiet = now - it->second.UpdatedAt < kMinLSPArrival;
      it->second.LSP = lsp;
      it->second.UpdatedAt = now;
      if (quiet) return true;
      action = "update";
    }
  }
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) cb.lsp(lsp.LSPID, action, lsp.SeqNumber);
  if (cb.change) cb.change();
  return true;
}

std::optional<LSPEntry> LSDB::Get(const LSPID& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<LSPEntry> LSDB::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<LSPEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

size_t LSDB::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool LSDB::Purge(const LSPID& id) {
  uint32_t seq = 0;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    seq = it->second.LSP.SeqNumber;
    entries_.erase(it);
  }
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) cb.lsp(id, "purge", seq);
  if (cb.change) cb.change();
  return true;
}

std::vector<LSPID> LSDB::AgeOut(std::chrono::nanoseconds elapsed) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 1) secs = 1;
  std::vector<LSPID> deleted;
  {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      uint16_t& life = it->second.LSP.RemainingLifetime;
      if (static_cast<int64_t>(life) <= secs) {
        deleted.push_back(it->first);
        it = entries_.erase(it);
      } else {
        life = static_cast<uint16_t>(life - secs);
        ++it;
      }
    }
  }
  if (deleted.empty()) return deleted;
  Callbacks cb = TakeCallbacks();
  if (cb.lsp) {
    for (const LSPID& id : deleted) cb.lsp(id, "maxage", 0);
  }
  if (cb.change) cb.change();
  return deleted;
}

void LSDB::SetOnChange(ChangeCallback cb) {
  std::lock_guard lock(cb_mu_);
  on_change_ = std::move(cb);
}

void LSDB::SetOnLSPChange(LSPChangeCallback cb) {
  std::lock_guard lock(cb_mu_);
  on_lsp_change_ = std::move(cb);
}

}  // namespace lantix::isis
