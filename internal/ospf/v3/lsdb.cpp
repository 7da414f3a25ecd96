/*
 * Keeps LSAs in one map per LS type under a reader-writer lock and takes them through install,
 * replacement, aging and removal. Install parses, verifies and copies before taking the lock,
 * AgeOnce collects removals and due keys under it, and both notify after releasing it. A stored
 * entry pairs a header whose age advances with immutable raw bytes that keep the age at arrival;
 * Get joins the two again. count_ must change together with the maps, under the exclusive lock.
 */
#include "internal/ospf/v3/lsdb.h"

#include <algorithm>

#include "internal/ospf/aging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/dotted.h"

namespace lantix::ospf::v3 {
namespace {

using ::lantix::ospf::Store16;
using ::lantix::ospf::Uint32ToDottedDecimal;

// Puts the advertising router first, unlike LSAKey. Lookup and insertion must both use it, and it
// sets the order of GetByTypeShallow.
std::pair<uint32_t, uint32_t> Order(const LSAKey& k) { return {k.AdvRouter, k.LSID}; }

}  // namespace

LSDB::LSDB(logging::Logger logger, LSDBOptions options)
    : log_(std::move(logger)),
      clock_(options.clock ? std::move(options.clock) : NewSystemClock()),
      aging_interval_(options.aging_interval) {}

std::unique_ptr<LSDB> NewLSDB(logging::Logger logger, LSDBOptions options) {
  return std::make_unique<LSDB>(logger.Component("lsdb"), std::move(options));
}

// The caller must hold mu_, and the pointer is good only while it does, because Install overwrites
// entries and AgeOnce erases them.
const LSDB::Stored* LSDB::Find(const LSAKey& key) const {
  auto t = types_.find(key.LSType);
  if (t == types_.end()) return nullptr;
  auto it = t->second.find(Order(key));
  return it == t->second.end() ? nullptr : &it->second;
}

bool LSDB::Install(std::span<const uint8_t> raw) {
  LSAHeader h;
  if (raw.size() < kLSAHeaderLength || !h.Unmarshal(raw)) return false;
  // The length field is bounded before first() uses it, since a count above the span's size is
  // undefined.
  if (h.Length < kLSAHeaderLength || h.Length > raw.size()) return false;
  std::span<const uint8_t> lsa = raw.first(h.Length);
  if (!VerifyFletcherChecksum(lsa)) {
    log_.Warn("LSA rejected: Fletcher checksum invalid",
              {logging::Int("type", h.LSType), logging::String("lsid", Uint32ToDottedDecimal(h.LSID)),
               logging::String("adv", Uint32ToDottedDecimal(h.AdvRouter))});
    return false;
  }
  const LSAKey key = KeyOf(h);
  const Time now = clock_->Now();
  auto bytes = std::make_shared<const std::vector<uint8_t>>(lsa.begin(), lsa.end());

  LSAChangeInfo change;
  {
    std::unique_lock lock(mu_);
    TypeMap& tm = types_[key.LSType];
    auto it = tm.find(Order(key));
    if (it == tm.end()) {
      if (count_ >= kLSDBCapacity) {
        // The operator[] above created an empty map if the type was new; it is removed again so
        // that a refused LSA leaves no trace.
        if (tm.empty()) types_.erase(key.LSType);
        lock.unlock();
        log_.Warn("LSDB at capacity, rejecting new LSA",
                  {logging::Int("capacity", kLSDBCapacity), logging::Int("type", h.LSType),
                   logging::String("lsid", Uint32ToDottedDecimal(h.LSID)),
                   logging::String("adv", Uint32ToDottedDecimal(h.AdvRouter))});
        return false;
      }
      tm.emplace(Order(key), Stored{h, std::move(bytes), now});
      ++count_;
      change.Action = kActionInstall;
    } else {
      Stored& old = it->second;
      // Only a strictly newer instance replaces the stored one, and not until a full second after
      // arrival: 999 ms is refused, 1000 ms taken. Capacity plays no part, as count_ stays the
      // same.
      if (CompareLSA(h, old.header) <= 0) return false;
      if (now - old.received < kMinLSArrival) return false;
      change.Action = kActionUpdate;
      change.OldSeqNum = old.header.SeqNumber;
      old = Stored{h, std::move(bytes), now};
    }
  }
  change.Key = key;
  change.Header = h;
  change.Options = LSAOptions(lsa);
  callbacks_.Notify({change}, /*change_first=*/true);
  return true;
}

std::optional<LSAEntry> LSDB::Get(uint16_t ls_type, uint32_t ls_id, uint32_t adv_router) const {
  std::shared_ptr<const std::vector<uint8_t>> raw;
  LSAEntry out;
  {
    std::shared_lock lock(mu_);
    const Stored* s = Find(LSAKey{ls_type, ls_id, adv_router});
    if (!s) return std::nullopt;
    out.Header = s->header;
    out.Received = s->received;
    raw = s->raw;
  }
  // The bytes are copied after the lock is released; the shared pointer keeps them alive even if
  // the entry is replaced meanwhile. The checksum still verifies after the age is written, since
  // it leaves that field out.
  auto copy = std::make_shared<std::vector<uint8_t>>(*raw);
  if (copy->size() >= 2) Store16(copy->data(), out.Header.LSAge);
  out.RawBytes = std::move(copy);
  return out;
}

size_t LSDB::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

std::map<uint16_t, size_t> LSDB::CountByType() const {
  std::map<uint16_t, size_t> out;
  std::shared_lock lock(mu_);
  for (const auto& [type, tm] : types_) {
    if (!tm.empty()) out[type] = tm.size();
  }
  return out;
}

std::vector<LSAEntry> LSDB::GetByTypeShallow(uint16_t ls_type) const {
  std::vector<LSAEntry> out;
  std::shared_lock lock(mu_);
  auto t = types_.find(ls_type);
  if (t == types_.end()) return out;
  out.reserve(t->second.size());
  for (const auto& [order, s] : t->second) out.push_back(LSAEntry{s.header, s.raw, s.received});
  return out;
}

void LSDB::AgeOnce(uint32_t own_router_id, const RefreshFunc& refresh) {
  std::vector<LSAChangeInfo> removed;
  std::vector<LSAKey> due;
  {
    std::unique_lock lock(mu_);
    for (auto t = types_.begin(); t != types_.end();) {
      TypeMap& tm = t->second;
      for (auto it = tm.begin(); it != tm.end();) {
        LSAHeader& h = it->second.header;
        if (!h.DoNotAge() && h.LSAge < kMaxAge) ++h.LSAge;
        // Age() ignores the DoNotAge bit, so an entry stored as 0x8E10 is removed too, though its
        // age does not advance. The change record must be filled before erase(), which destroys
        // what h refers to.
        if (h.Age() >= kMaxAge) {
          LSAChangeInfo c;
          c.Action = kActionMaxAge;
          c.Key = KeyOf(h);
          c.Header = h;
          c.Options = LSAOptions(*it->second.raw);
          removed.push_back(std::move(c));
          it = tm.erase(it);
          --count_;
          continue;
        }
        if (h.AdvRouter == own_router_id && h.Age() >= kLSRefreshTime) due.push_back(KeyOf(h));
        ++it;
      }
      t = tm.empty() ? types_.erase(t) : std::next(t);
    }
  }
  if (log_.Enabled(logging::Level::kDebug)) {
    for (const LSAChangeInfo& c : removed) {
      log_.Debug("LSA reached MaxAge, flushing",
                 {logging::Int("type", c.Key.LSType),
                  logging::String("lsid", Uint32ToDottedDecimal(c.Key.LSID)),
                  logging::String("adv", Uint32ToDottedDecimal(c.Key.AdvRouter)),
                  logging::Int("seq", c.Header.SeqNumber)});
    }
  }
  // Unlike in Install, the per-LSA reports come before the general change. Refresh runs last and
  // without the lock, so it may install a new instance.
  callbacks_.Notify(removed, /*change_first=*/false);
  if (refresh) {
    for (const LSAKey& k : due) refresh(k);
  }
}

void LSDB::RunAging(const Context& ctx, uint32_t own_router_id, const RefreshFunc& refresh) {
  ospf::RunAging(ctx, aging_interval_, [&] { AgeOnce(own_router_id, refresh); });
}

}  // namespace lantix::ospf::v3
