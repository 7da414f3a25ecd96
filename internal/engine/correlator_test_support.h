// Shared by the correlator and symptom tests: a migrated database, a store and a bus
// on the real servers, a collector of "lantix.incident" messages and event builders.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/engine/correlator.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::engine::correlator_testing {

namespace pg = store::postgres;
using store::TopologyEvent;

// Keeps every message of one subject.
class Inbox {
 public:
  // Runs from the bus subscription handler while the test may be waiting in WaitFor, so the list
  // changes under the lock and the waiters are woken to count again.
  void Add(std::string_view data) {
    std::lock_guard lock(mu_);
    messages_.emplace_back(data);
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived; returns what is there by then.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit) {
    // The count covers everything since SetUp, not just new arrivals: to wait for a second
    // message, pass 2. A time-out isn't reported, the result is merely shorter than `n`, so
    // callers check its size.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// An event at `ago` before now. `tag` goes into the detail so a test can find the
// stored row again; the correlator ignores that key.
inline TopologyEvent Ev(const std::string& type, nlohmann::json detail = nlohmann::json::object(),
                        std::string router_id = "", std::chrono::seconds ago = std::chrono::seconds(1)) {
  TopologyEvent e;
  e.EventTime = Now() - ago;
  e.EventType = type;
  // `rfind(prefix, 0) == 0` is a starts-with test: "link_down" gives "link", a type starting with
  // "stub" gives "stub_network", and anything else, an empty type included, gives "device".
  e.EntityType = type.rfind("link", 0) == 0 ? "link" : type.rfind("stub", 0) == 0 ? "stub_network" : "device";
  e.RouterID = std::move(router_id);
  // Detail always gets a value here; CorrelatorFixture::Store dereferences it without a check, so
  // events built by hand need one too.
  e.Detail = std::move(detail);
  return e;
}
inline TopologyEvent LinkEv(const std::string& type, const std::string& a, const std::string& b,
                            const std::string& new_state = "") {
  // The link ID keeps the argument order: routers "r1" and "r2" give "r1-r2", swapped they give
  // "r2-r1", which is a different link ID.
  nlohmann::json d = {{"router_a", a}, {"router_b", b}, {"link_id", a + "-" + b}};
  if (!new_state.empty()) {
    // The old state is derived as the opposite: "down" comes from "up", and every other new state
    // comes from "down". Without a new state neither key is present.
    d["old_state"] = new_state == "down" ? "up" : "down";
    d["new_state"] = new_state;
  }
  return Ev(type, d);
}

class CorrelatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(db_url);
    LANTIX_REQUIRE_NATS(nats_url);
    url_ = pg::testing::MigratedDatabase(db_url);
    store_ = pg::testing::OpenStore(url_);
    // A fatal assertion leaves SetUp at once with the later members still null, which is why
    // TearDown checks `sub_` and `mb_`.
    ASSERT_NE(store_, nullptr);
    auto mb = bus::nats::Connect(bg_, nats_url, "");
    ASSERT_TRUE(mb) << mb.error().message();
    mb_ = std::move(*mb);
    inbox_ = std::make_shared<Inbox>();
    // Subscribed before the correlator is built, so the inbox is listening by the time there is
    // anything to publish. The handler holds its own shared pointer and can outlive the fixture's
    // member.
    auto sub = mb_->Subscribe(bus::kIncidentSubject, [inbox = inbox_](const std::string&, std::string_view d) {
      inbox->Add(d);
    });
    ASSERT_TRUE(sub) << sub.error().message();
    sub_ = std::move(*sub);
    logs_ = std::make_shared<pg::testing::CaptureWriter>();
    corr_ = std::make_unique<Correlator>(*store_, *mb_, pg::testing::CaptureLogger(logs_));
  }
  void TearDown() override {
    // The correlator was built on the store and the bus, so it goes first, while both still exist;
    // the subscription ends before its bus is closed.
    corr_.reset();
    if (sub_) (void)sub_->Unsubscribe();
    if (mb_) mb_->Close();
  }

  std::string One(std::string_view sql, const pg::Args& args = pg::Args()) {
    auto rows = store_->QueryRow(bg_, sql, args);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The streamed
    // `rows.error()` is evaluated only when the check fails.
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows) return "";
    std::string v;
    EXPECT_TRUE(rows->Scan(v));
    return v;
  }
  void Exec(std::string_view sql, const pg::Args& args = pg::Args()) {
    auto r = store_->Exec(bg_, sql, args);
    // ASSERT leaves only this helper; the calling test carries on after the recorded failure.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // A fresh area separates a test from other rows and messages on the shared servers: Store,
  // Incidents and Published all filter by it.
  std::string NewArea() { return One("SELECT gen_random_uuid()::text"); }

  // Stores the events of the area; returns the stored rows in the order given
  // (found again through a tag the builder adds to each detail).
  std::vector<TopologyEvent> Store(const std::string& area, std::vector<TopologyEvent> events) {
    for (auto& e : events) {
      e.AreaID = area;
      (*e.Detail)["tag"] = "t" + std::to_string(++tags_);
    }
    auto st = store_->InsertTopologyEvents(bg_, events);
    EXPECT_TRUE(st) << st.error().message();
    store::EventFilter f;
    f.AreaID = area;
    f.Limit = 1000;
    auto page = store_->ListTopologyEvents(bg_, f);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<TopologyEvent> out;
    // Looping over the wanted events outside restores the caller's order, whatever order the page
    // has. The rows returned are the stored ones, with the IDs that the builders leave unset.
    for (const auto& want : events)
      for (const auto& got : page->Records)
        if (got.Detail->value("tag", "") == (*want.Detail)["tag"]) out.push_back(got);
    // Catches an event that is missing from the page as well as one that was stored twice.
    EXPECT_EQ(out.size(), events.size());
    return out;
  }

  std::vector<store::TopologyIncident> Incidents(const std::string& area) {
    store::IncidentFilter f;
    f.AreaID = area;
    auto page = store_->ListIncidents(bg_, f);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Records : std::vector<store::TopologyIncident>{};
  }
  std::vector<std::string> LinkedIDs(const std::string& incident_id) {
    auto events = store_->ListIncidentEvents(bg_, incident_id);
    EXPECT_TRUE(events) << events.error().message();
    std::vector<std::string> ids;
    if (events)
      for (const auto& e : *events) ids.push_back(e.ID);
    // Sorted in the same way as IDs(), so the two results can be compared directly.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> IDs(const std::vector<TopologyEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Messages of the inbox that belong to the area.
  std::vector<nlohmann::ordered_json> Published(const std::string& area) {
    std::vector<nlohmann::ordered_json> out;
    // Takes a snapshot without waiting; a test that expects a message first calls WaitFor on the
    // inbox. A message without "area_id" counts as area "" and is left out for any real area.
    for (const auto& m : inbox_->Messages()) {
      auto j = nlohmann::ordered_json::parse(m);
      if (j.value("area_id", "") == area) out.push_back(j);
    }
    return out;
  }

  Context bg_ = Context::Background();
  std::string url_;
  std::unique_ptr<pg::Store> store_;
  std::unique_ptr<bus::MessageBus> mb_;
  std::unique_ptr<bus::Subscription> sub_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<pg::testing::CaptureWriter> logs_;
  std::unique_ptr<Correlator> corr_;
  int tags_ = 0;
};

}  // namespace lantix::engine::correlator_testing
