// Shared by the engine's tests: a real bus and store, and an engine running on its
// own thread until the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/nats/nats.h"
#include "internal/engine/engine.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::engine::testing {

using store::postgres::testing::CaptureLogger;
using store::postgres::testing::CaptureWriter;

// Polls `cond` for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Collects the JSON messages of one subject.
class SubjectRecorder {
 public:
  SubjectRecorder(bus::MessageBus& mb, std::string_view subject) {
    auto sub = mb.Subscribe(subject, [this](const std::string&, std::string_view data) {
      std::lock_guard lock(mu_);
      msgs_.push_back(nlohmann::json::parse(data, nullptr, false));
    });
    EXPECT_TRUE(sub) << sub.error().message();
    if (sub) sub_ = std::move(*sub);
  }
  ~SubjectRecorder() {
    if (sub_) (void)sub_->Unsubscribe();
  }
  std::vector<nlohmann::json> All() const {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // Messages whose area_id is `area`.
  std::vector<nlohmann::json> ForArea(const std::string& area) const {
    std::vector<nlohmann::json> out;
    for (auto& m : All()) {
      if (m.is_object() && m.value("area_id", "") == area) out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> msgs_;
  std::unique_ptr<bus::Subscription> sub_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_NATS(nats_url);
    LANTIX_REQUIRE_DATABASE(db_admin_url);
    nats_url_ = nats_url;
    db_admin_url_ = db_admin_url;
    auto root = Context::WithCancel(Context::Background());
    ctx_ = root.first;
    cancel_ = root.second;
    auto mb = bus::nats::Connect(ctx_, nats_url_, "");
    ASSERT_TRUE(mb) << mb.error().message();
    bus_ = std::move(*mb);
    auto st = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(db_admin_url_), log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }

  void TearDown() override {
    Stop();
    engine_.reset();
    if (store_) store_->Close();
    if (bus_) bus_->Close();
  }

  void Build(std::vector<Option> options = {}, metrics::EngineMetrics* em = nullptr) {
    // Reverse DNS stays on this host (nothing listens on the discard port); a test's
    // own resolver option comes later and wins.
    if (auto r = NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.insert(options.begin(), WithReverseResolver(*r));
    engine_ = NewEngine(*bus_, *store_, em, 90, log_, options);
  }

  // Runs the engine and waits until its subscriptions are in place.
  void Start() {
    runner_ = std::thread([this] { run_status_ = engine_->Run(ctx_); });
    ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"engine started"}).empty(); }))
        << writer_->All();
  }

  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::string nats_url_;
  std::string db_admin_url_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  logging::Logger log_ = CaptureLogger(writer_);
  std::unique_ptr<bus::MessageBus> bus_;
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Engine> engine_;
  std::thread runner_;
  Status run_status_ = Ok();
};

}  // namespace lantix::engine::testing
