// What a link-state collector tells the rest of the system: topology snapshots of
// its area (skipping unchanged ones), the empty snapshot that clears the area when
// the adjacency is lost, one event per LSA change and per adjacency state change,
// the area heartbeat, and the console display of the topology.
//
// One Publisher per collector. DisplayAndPublish runs only on the collector's
// topology task, so the unchanged-topology state needs no lock; the other
// operations may run on any task at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/flex_process_id.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/topology/topology.h"

namespace lantix::collector::common {

// An unchanged topology is published again once the last publication is this old.
inline constexpr std::chrono::seconds kTopologyRepublishAge{110};

// The hierarchy and names every payload of one collector carries.
struct PublishIdentity {
  std::string collector_id;
  std::string collector_router_id;  // ospf.router_id text
  std::string local_router_id;      // the router ID in dotted decimal
  std::string network;
  uint32_t asn = 0;
  std::string domain;
  std::string protocol;
  FlexProcessID process_id;
  std::string address_family;  // as configured
  std::string area_text;       // the area as the configuration names it
  std::string dotted_area;     // the area ID in dotted decimal (snapshot "area_id")
};

struct PublishSubjects {
  std::string topology;
  std::string lsdb;
  std::string adjacency;
};

// The identity and per-area subjects of an OSPF collector configuration.
PublishIdentity OSPFIdentity(const config::CollectorConfig& cfg);
PublishSubjects OSPFSubjects(const config::CollectorConfig& cfg);

// One change of the link-state database.
struct LSAChange {
  std::string action;  // "install", "update" or "maxage"
  uint8_t ls_type = 0;
  uint32_t lsid = 0;
  uint32_t adv_router = 0;
  uint32_t seq_number = 0;
  uint32_t old_seq_number = 0;  // of the replaced instance, for "update"
  uint16_t ls_age = 0;
  uint16_t checksum = 0;
  uint32_t options = 0;  // 8 bits in OSPFv2, 24 in OSPFv3
};

class Publisher {
 public:
  // A null bus is not accepted here; the collector passes the no-op bus instead.
  // `now` defaults to the system clock.
  Publisher(PublishIdentity identity, PublishSubjects subjects, std::shared_ptr<bus::MessageBus> mb,
            logging::Logger log, std::function<Time()> now = nullptr);

  void SetOnDataPublished(std::function<void()> fn) { on_data_published_ = std::move(fn); }
  // A word naming the protocol version in log lines ("v3 "); none by default.
  void SetLogTag(std::string tag) { tag_ = std::move(tag); }
  // Where the display goes (standard output unless a test gives another stream).
  void SetDisplay(bool display, bool json, std::ostream* out = nullptr);
  bool Display() const { return display_; }

  // Displays the topology when the display is on, calls the data-published
  // callback, and publishes the snapshot unless it is unchanged and the last
  // publication is younger than kTopologyRepublishAge. Returns true when a snapshot
  // went out.
  bool DisplayAndPublish(const topology::Topology& topology);

  // True when the snapshot was published.
  bool PublishTopologySnapshot(const topology::Topology& topology, uint64_t hash);
  // The snapshot of an empty area; the next extraction is then published whatever
  // its hash.
  void PublishEmptyTopology();
  void PublishAreaHeartbeat();
  void PublishLSAUpdate(const LSAChange& change);
  void PublishAdjacencyState(uint32_t neighbor_router_id, std::string_view old_state,
                             std::string_view new_state);

  const PublishSubjects& Subjects() const { return subjects_; }

 private:
  void DisplayTopology(const topology::Topology& topology);

  const PublishIdentity id_;
  const PublishSubjects subjects_;
  std::shared_ptr<bus::MessageBus> mb_;
  logging::Logger log_;
  std::function<Time()> now_;
  std::function<void()> on_data_published_;
  std::string tag_;
  bool display_ = false;
  bool json_ = false;
  std::ostream* out_ = nullptr;
  std::mutex out_mu_;

  // Touched only by the topology task.
  uint64_t last_topo_hash_ = 0;
  bool have_topo_hash_ = false;
  Time last_topo_publish_{};
  std::atomic<bool> force_resync_{false};
};

}  // namespace lantix::collector::common
