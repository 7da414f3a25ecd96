// The change callbacks of a link-state database, one for both protocol versions: a
// change callback and a per-LSA callback, set at any time and run by the database
// after its own lock is released, so that they may read it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lantix::ospf {

template <class ChangeInfo>
class LSDBCallbacks {
 public:
  using ChangeFunc = std::function<void()>;
  using LSAChangeFunc = std::function<void(const ChangeInfo&)>;

  void SetOnChange(ChangeFunc fn) {
    std::lock_guard lock(mu_);
    on_change_ = fn ? std::make_shared<const ChangeFunc>(std::move(fn)) : nullptr;
  }
  void SetOnLSAChange(LSAChangeFunc fn) {
    std::lock_guard lock(mu_);
    on_lsa_change_ = fn ? std::make_shared<const LSAChangeFunc>(std::move(fn)) : nullptr;
  }

  // The per-LSA callback for each of `changes`, with the change callback once before
  // them (`change_first`) or after them. Nothing for no changes. A callback replaced
  // meanwhile still finishes this delivery.
  void Notify(const std::vector<ChangeInfo>& changes, bool change_first) const {
    if (changes.empty()) return;
    std::shared_ptr<const ChangeFunc> on_change;
    std::shared_ptr<const LSAChangeFunc> on_lsa;
    {
      std::lock_guard lock(mu_);
      on_change = on_change_;
      on_lsa = on_lsa_change_;
    }
    if (change_first && on_change) (*on_change)();
    if (on_lsa) {
      for (const ChangeInfo& c : changes) (*on_lsa)(c);
    }
    if (!change_first && on_change) (*on_change)();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ChangeFunc> on_change_;
  std::shared_ptr<const LSAChangeFunc> on_lsa_change_;
};

}  // namespace lantix::ospf
