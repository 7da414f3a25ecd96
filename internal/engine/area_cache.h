// Per-area state the engine keeps in memory so its hot paths never ask the database:
// the identity cache (colon form of the area key to area UUID) and, for each area,
// the router-ID set each collector reported last.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/time.h"

namespace lantix::engine {

// A map many tasks read and write without an outside lock.
template <typename K, typename V>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }
  // The stored value, or `value` stored in the same step when there was none.
  V LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    return m_.try_emplace(key, std::move(value)).first->second;
  }
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }
  // Removes the key and returns what it held, in one step: of two callers racing for
  // the same key exactly one gets the value.
  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    m_.erase(it);
    return out;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }
  // Visits a copy, so `fn` may touch the map.
  void Range(const std::function<void(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> copy;
    {
      std::shared_lock lock(mu_);
      copy.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : copy) fn(k, v);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V> m_;
};

using RouterIDSet = std::unordered_set<std::string>;

// One collector's last applied view of an area; never changed once stored.
struct areaCollectorView {
  RouterIDSet routerIDs;
  Time publishedAt{};
  Time stableSince{};  // since when routerIDs has been unchanged
};

// The views of one area; created on first store and kept while the area is cached.
struct areaViewSet {
  std::mutex mu;  // guards views
  std::unordered_map<std::string, std::shared_ptr<const areaCollectorView>> views;
  std::mutex evalMu;  // one partition evaluation of the area at a time; taken before mu
  int confirmStreak = 0;  // guarded by evalMu
};

}  // namespace lantix::engine
