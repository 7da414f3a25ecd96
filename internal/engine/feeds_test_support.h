// Shared by the LSDB-handler and heartbeat tests: areas under a network of their own,
// known to the engine's area cache, a recorder of one bus subject and of the alert
// hand-off, and collector configurations.
#pragma once

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bus/area_key.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine::testing {

class RecordingEnqueuer final : public AlertEnqueuer {
 public:
  void Enqueue(const std::vector<store::TopologyEvent>& events) override {
    std::lock_guard lock(mu_);
    batches_.push_back(events);
  }
  std::vector<std::vector<store::TopologyEvent>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<store::TopologyEvent>> batches_;
};

class FeedsFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> seq{0};
    network_ = "feeds-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    events_ = std::make_unique<SubjectRecorder>(*bus_, bus::kEventSubject);
    diffs_ = std::make_unique<SubjectRecorder>(*bus_, bus::kTopologyDiffSubject);
  }
  void TearDown() override {
    events_.reset();
    diffs_.reset();
    if (store_ && !network_.empty()) {
      (void)store_->Exec(Context::Background(), "DELETE FROM collector_config WHERE starts_with(name, $1)",
                         store::postgres::Args(network_ + "-"));
      (void)store_->Exec(Context::Background(), "DELETE FROM network WHERE name = $1", store::postgres::Args(network_));
    }
    EngineFixture::TearDown();
  }

  // An area of this test's network; the engine learns it when it warms its cache.
  std::string NewArea(const std::string& protocol, const std::string& label) {
    auto h = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_, 65001, "core", "global", protocol, "1", "ipv4", label, ""});
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }

  // Builds the engine (not running: the tests call its handlers) with the areas known.
  void BuildWarm(std::vector<Option> options = {}, metrics::EngineMetrics* em = nullptr) {
    options.push_back(WithAlertEnqueuer(&alerts_));
    Build(std::move(options), em);
    engine_->warmAreaCache(ctx_);
  }

  std::string Subject(std::string_view feed, const std::string& protocol, const std::string& label) const {
    return "lantix." + std::string(feed) + "." + network_ + ".65001.core." + protocol + "-1-" + Family(protocol) +
           ".area-" + label;
  }

  std::string AreaKey(const std::string& protocol, const std::string& label) const {
    return bus::AreaKey(network_, 65001, "core", protocol, "1", Family(protocol), label);
  }

  // The store keeps IS-IS instances under the family "multi".
  static std::string Family(const std::string& protocol) { return protocol == "isis" ? "multi" : "ipv4"; }

  std::vector<store::TopologyEvent> StoredEvents(const std::string& area, const std::string& type) {
    store::EventFilter filter;
    filter.AreaID = area;
    filter.EventType = type;
    auto page = store_->ListTopologyEvents(ctx_, filter);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Records : std::vector<store::TopologyEvent>{};
  }

  store::CollectorConfig NewCollector(const std::string& suffix, bool enabled, const std::string& home_area) {
    store::CollectorConfig c;
    c.Name = network_ + "-" + suffix;
    c.Enabled = enabled;
    c.Config = nlohmann::json::object();
    c.AreaID = home_area;
    auto st = store_->CreateCollectorConfig(ctx_, c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  std::string network_;
  RecordingEnqueuer alerts_;
  std::unique_ptr<SubjectRecorder> events_;
  std::unique_ptr<SubjectRecorder> diffs_;
};

}  // namespace lantix::engine::testing
