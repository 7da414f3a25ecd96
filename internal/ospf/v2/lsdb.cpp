#include "internal/ospf/v2/lsdb.h"

#include <mutex>

#include "internal/ospf/aging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/dotted.h"

namespace lantix::ospf::v2 {
namespace {

std::vector<logging::Field> KeyFields(const LSAKey& k) {
  return {logging::Int("type", k.LSType), logging::String("lsid", Uint32ToDottedDecimal(k.LSID)),
          logging::String("adv_router", Uint32ToDottedDecimal(k.AdvRouter))};
}

}  // namespace

LSDB::LSDB(logging::Logger logger, LSDBOptions options)
    : log_(std::move(logger)),
      clock_(options.clock ? std::move(options.clock) : NewSystemClock()),
      aging_interval_(options.aging_interval) {}

std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options) {
  return std::make_unique<LSDB>(logger.Component("lsdb"), std::move(options));
}

bool LSDB::Install(std::span<const uint8_t> raw) {
  if (raw.size() < kLSAHeaderLength) return false;
  LSAHeader h;
  if (!h.Unmarshal(raw)) return false;
  if (h.Length < kLSAHeaderLength || h.Length > raw.size()) return false;
  raw = raw.first(h.Length);
  LSAKey key = h.Key();
  if (!VerifyFletcherChecksum(raw)) {
    auto f = KeyFields(key);
    log_.Log(logging::Level::kWarn, "LSA rejected: Fletcher checksum invalid", f);
    return false;
  }
  Time now = clock_->Now();
  LSAChangeInfo change;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= kLSDBCapacity) {
        lock.unlock();
        auto f = KeyFields(key);
        f.push_back(logging::Int("capacity", kLSDBCapacity));
        log_.Log(logging::Level::kWarn, "LSDB at capacity, rejecting new LSA", f);
        return false;
      }
      entries_.emplace(key, Slot{h, std::make_shared<const std::vector<uint8_t>>(raw.begin(), raw.end()), now});
      change = LSAChangeInfo{"install", key, h, 0};
    } else {
      if (CompareLSA(h, it->second.header) <= 0) return false;
      if (now - it->second.received < kMinLSArrival) return false;
      change = LSAChangeInfo{"update", key, h, it->second.header.SeqNumber};
      it->second = Slot{h, std::make_shared<const std::vector<uint8_t>>(raw.begin(), raw.end()), now};
    }
  }
  callbacks_.Notify({change}, true);
  return true;
}

LSAEntry LSDB::EntryOf(const Slot& s) const { return LSAEntry{s.header, s.raw, s.received}; }

std::optional<LSAEntry> LSDB::Get(uint8_t ls_type, uint32_t lsid, uint32_t adv_router) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(LSAKey{ls_type, lsid, adv_router});
  if (it == entries_.end()) return std::nullopt;
  auto raw = std::make_shared<std::vector<uint8_t>>(*it->second.raw);
  Store16(raw->data(), it->second.header.LSAge);
  return LSAEntry{it->second.header, std::move(raw), it->second.received};
}

size_t LSDB::Count() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::map<uint8_t, size_t> LSDB::CountByType() const {
  std::shared_lock lock(mu_);
  std::map<uint8_t, size_t> out;
  for (const auto& [k, s] : entries_) ++out[k.LSType];
  return out;
}

std::vector<LSAEntry> LSDB::GetByTypeShallow(uint8_t ls_type) const {
  std::shared_lock lock(mu_);
  std::vector<LSAEntry> out;
  auto it = entries_.lower_bound(LSAKey{ls_type, 0, 0});
  for (; it != entries_.end() && it->first.LSType == ls_type; ++it) out.push_back(EntryOf(it->second));
  return out;
}

void LSDB::AgeOnce(uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh) {
  std::vector<LSAChangeInfo> removed;
  std::vector<LSAKey> refresh_keys;
  {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      LSAHeader& h = it->second.header;
      if ((h.LSAge & kDoNotAge) == 0 && h.LSAge < 0x7FFF) ++h.LSAge;
      if ((h.LSAge & 0x7FFF) >= kMaxAge) {
        removed.push_back(LSAChangeInfo{"maxage", it->first, h, 0});
        it = entries_.erase(it);
        continue;
      }
      if (it->first.AdvRouter == own_router_id && (h.LSAge & 0x7FFF) >= kLSRefreshTime) {
        refresh_keys.push_back(it->first);
      }
      ++it;
    }
  }
  for (const auto& c : removed) {
    auto f = KeyFields(c.Key);
    f.push_back(logging::Int("seq", c.Header.SeqNumber));
    log_.Log(logging::Level::kInfo, "LSA reached MaxAge, flushing", f);
  }
  callbacks_.Notify(removed, false);
  if (refresh) {
    for (const auto& k : refresh_keys) refresh(k);
  }
}

void LSDB::RunAging(const Context& ctx, uint32_t own_router_id, const std::function<void(const LSAKey&)>& refresh) {
  ospf::RunAging(ctx, aging_interval_, [&] { AgeOnce(own_router_id, refresh); });
}

}  // namespace lantix::ospf::v2
