// The layer-2 crawler: stored neighbours that look like switches (or, where a network
// allows, routers) and are linked to no device are probed with the network's
// credential profiles; each device that answers becomes a device with an SNMP target
// and a membership of the network, so the poller polls it and the next crawl reaches
// one hop further. Silent neighbours wait in the crawl queue for 24 hours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/store/store.h"

namespace lantix::snmppoller {

struct crawlCandidate {
  std::string ChassisID, SysName, MgmtIP;
  int64_t Caps = 0;
  std::string Protocol, NetworkID, SourceID;
  int64_t Depth = 0;
};

struct probeResult {
  store::SNMPCredentialProfile Profile;
  std::string SysDescr, SysName, SysObjID;
};

struct preparedL2Device {
  crawlCandidate candidate;
  store::SNMPCredentialProfile profile;
  store::Device device;
};

// A queue that never blocks its writers: an offer to a full queue is dropped.
template <typename T>
class OfferQueue {
 public:
  explicit OfferQueue(size_t cap) : cap_(cap) {}
  bool Offer(T v) {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    return true;
  }
  std::optional<T> Take() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  size_t cap_;
  std::deque<T> q_;
};

// Builds the probe's client (tests substitute their own agents).
using ProbeClientFactory =
    std::function<Result<std::unique_ptr<snmp::client::Session>>(const snmp::client::Settings&)>;

class L2Crawler {
 public:
  static constexpr int kMaxInFlight = 10;
  static constexpr size_t kMaxProbesPerNetwork = 500;

  L2Crawler(store::Store& st, const logging::Logger& log, std::shared_ptr<Clock> clock);

  void CrawlOnce(const Context& ctx);
  void CrawlConfiguredNetworkOnce(const Context& ctx, const std::string& network_id);
  void CrawlNetworkOnce(const Context& ctx, const std::string& network_id);

  Result<std::vector<crawlCandidate>> findCandidates(const Context& ctx, int default_max_depth);
  Result<std::vector<crawlCandidate>> findNetworkCandidates(const Context& ctx, const store::Network& n,
                                                            bool include_routers, int default_max_depth);
  void probeCandidates(const Context& ctx, const std::vector<crawlCandidate>& candidates);
  std::vector<store::SNMPCredentialProfile> loadCrawlCredentialProfiles(const Context& ctx,
                                                                        const std::string& network_id);
  std::optional<preparedL2Device> probeAndPrepare(const Context& ctx,
                                                  const std::vector<store::SNMPCredentialProfile>& profiles,
                                                  const crawlCandidate& c);
  Result<probeResult> probeDevice(const Context& ctx, const std::string& address, const std::string& network_id,
                                  const std::vector<store::SNMPCredentialProfile>& profiles);
  Result<snmp::client::Settings> probeSettings(const Context& ctx, const std::string& address,
                                               const std::string& network_id,
                                               const store::SNMPCredentialProfile& profile);
  void createPreparedBatch(const Context& ctx, const std::string& network_id, std::vector<preparedL2Device> devices);

  OfferQueue<bool> trigger{1};
  OfferQueue<std::string> manual{4};
  OfferQueue<std::string> nudge{4};
  // Wakes the crawl task after an offer.
  void Wake();
  // Waits until a wake since the last wait, or the end of the context.
  void WaitWork(const Context& ctx);

  ProbeClientFactory probeClients;  // default: snmp::client::Session::New

 private:
  store::Store& store_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  uint64_t wakes_ = 0, seen_ = 0;
};

}  // namespace lantix::snmppoller
