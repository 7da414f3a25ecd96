// What the IS-IS collector tells the rest of the system: snapshots of its level
// (behind the synchronisation gate, batched and skipping unchanged ones), LSP change
// events, debounced adjacency events, heartbeats, the empty topology after a lost
// adjacency, and the console display.
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/collector/isisc/collector.h"
#include "internal/isis/tlv.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/topology.h"

namespace lantix::collector::isisc {

namespace lisis = lantix::isis;
using logging::Err;
using logging::Int;
using logging::String;

// ---- batching ----

void ISISCollector::signalTopologyUpdate() {
  std::lock_guard lock(batchMu_);
  ++pendingChanges_;
  // The first change arms the timer and later ones merely raise the count, without extending the
  // delay: five signals within one window lead to one callback with a batch of 5. The timer is
  // armed with batchMu_ held and its callback takes the same mutex, so AfterFunc must not run the
  // callback inline.
  if (batchTimer_ || stopping_.load()) return;
  // The timer holds a weak reference, so a pending callback neither keeps the collector alive nor
  // runs on a destroyed one.
  std::weak_ptr<ISISCollector> weak = weak_from_this();
  batchTimer_ = clock_->AfterFunc(kBatchDelay, [weak] {
    if (auto c = weak.lock()) c->onBatchTimer();
  });
}

void ISISCollector::onBatchTimer() {
  int batch = 0;
  {
    std::lock_guard lock(batchMu_);
    // Clearing the handle and the count in one locked step means a signal arriving from now on
    // opens a new batch with its own timer.
    batchTimer_.reset();  // this callback is its run
    batch = pendingChanges_;
    pendingChanges_ = 0;
  }
  const Time now = clock_->Now();
  if (lastExtract_ && now - *lastExtract_ < kMinExtractSpacing) return;
  lastExtract_ = now;
  if (floodBatchSize_) floodBatchSize_->WithLabelValues(levelID_).Observe(batch);
  // The flag is set under the mutex that belongs to the condition variable; a waiter that tests
  // the flag under it cannot miss the wakeup between its test and its wait.
  std::lock_guard lock(topoMu_);
  topoSignal_ = true;
  topoCv_.notify_all();
}

// ---- snapshots ----

void ISISCollector::extractAndPublishTopology() {
  bool published_gate = false;
  {
    // The lock is held from the gate check through publication, so the adjacency cannot be reset
    // halfway and let a snapshot of the old one slip out afterwards.
    std::lock_guard lock(initialSync_.mu);
    // Read before complete() is called, so that the message below appears on the transition to
    // ready and not on each extraction.
    const bool was_ready = initialSync_.ready;
    if (!initialSync_.complete(*lsdb_, lspLevel(), clock_->Now())) return;
    published_gate = true;
    if (!was_ready) {
      log_.Info("IS-IS initial database synchronization complete — enabling topology publication",
                {Int("level", lspLevel()), Int("lsdb_size", lsdb_->Size())});
    }
    topology::Topology topo = topology::ExtractTopologyISIS(*lsdb_, areaLabel_, lspLevel());
    if (topoExtractions_) topoExtractions_->WithLabelValues(levelID_).Inc();
    // The console output comes before the unchanged check, so the display shows each extraction,
    // including those whose publication is skipped.
    if (display_ && (json_ || cfg_.Logging.Format == "json")) {
      try {
        nlohmann::ordered_json j = topo;
        // The replace handler substitutes invalid UTF-8 bytes, which may come from names on the
        // wire; the default handler would throw and lose the whole output.
        std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        *out_ << text;
        out_->flush();
      } catch (const std::exception& e) {
        log_.Error("failed to encode topology as JSON", {String("error", e.what())});
      }
    }
    const uint64_t hash = topology::HashTopology(topo);
    const Time now = clock_->Now();
    // exchange() reads and clears the flag in one step, so one request forces one pass through the
    // check below.
    const bool forced = forceResync_.exchange(false);
    // Skipping needs all four conditions: no forced resync, an earlier hash to compare with, an
    // equal hash, and a recent enough publish. An unchanged topology is therefore still repeated
    // once kUnchangedRepublish has passed, at the next extraction.
    if (!forced && haveTopoHash_ && hash == lastTopoHash_ && now - lastTopoPublish_ < kUnchangedRepublish) {
      log_.Debug("IS-IS topology unchanged, skipping publish",
                 {Int("routers", topo.Devices.size()), Int("links", topo.Links.size())});
    } else {
      lastTopoHash_ = hash;
      haveTopoHash_ = true;
      lastTopoPublish_ = now;
      log_.Debug("IS-IS topology extracted", {Int("routers", topo.Devices.size()), Int("links", topo.Links.size()),
                                              Int("stubs", topo.StubNetworks.size())});
      publishTopologySnapshot(topo, hash);
    }
  }
  // Called after the lock is released, and also when the snapshot was skipped as unchanged.
  if (published_gate && onDataPublished_) onDataPublished_();
}

namespace {

// A template because the event types share these field names; an event passed here must have all
// seven.
template <typename Ev>
void FillHierarchy(Ev& ev, const config::CollectorConfig& cfg) {
  const auto& c = cfg.Collector;
  ev.CollectorID = c.ID;
  ev.Network = c.Network;
  ev.ASN = c.AutonomousSystem;
  ev.Domain = c.RoutingDomain;
  ev.Protocol = c.ProtocolInstance.Protocol;
  ev.ProcessID = c.ProtocolInstance.ProcessID;
  ev.AddressFamily = c.ProtocolInstance.AddressFamily;
}

}  // namespace

void ISISCollector::publishTopologySnapshot(const topology::Topology& topo, uint64_t hash) {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = clock_->Now();
  FillHierarchy(ev, cfg_);
  ev.AreaID = topo.AreaID;
  ev.TopoHash = hash;
  topology::PopulateSnapshotEvent(ev, topo);
  // Our own device is found by comparing system IDs as text. If it is not in the topology,
  // CollectorRouterID keeps its default.
  const std::string own = sysID_.String();
  for (const auto& d : topo.Devices) {
    if (d.SystemID == own) {
      ev.CollectorRouterID = d.RouterID;
      break;
    }
  }
  std::string data;
  // JSON encoding can throw, for instance on a string that is not valid UTF-8. Catching it here
  // costs one snapshot instead of letting the exception reach the extracting thread.
  try {
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error("failed to marshal topology snapshot event", {String("error", e.what())});
    return;
  }
  if (auto st = mb_->Publish(subject_, data); !st) {
    log_.Error("failed to publish topology snapshot to NATS", {Err(st.error())});
    return;
  }
  log_.Debug("published IS-IS topology snapshot to NATS", {String("subject", subject_), Int("bytes", data.size())});
}

void ISISCollector::publishEmptyTopology() {
  // Subscribers are about to lose the topology while lastTopoHash_ still describes the last full
  // one. If the adjacency returned quickly with the same routers and links, the hash would match
  // and the snapshot would be skipped, leaving subscribers with the empty one. The flag makes the
  // next snapshot go out regardless.
  forceResync_.store(true);
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = clock_->Now();
  FillHierarchy(ev, cfg_);
  // The event is sent without PopulateSnapshotEvent, so its topology lists stay empty; the
  // hierarchy fields and the area tell the subscriber which topology to clear.
  ev.AreaID = areaLabel_;
  std::string data;
  try {
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error("failed to marshal empty topology snapshot", {String("error", e.what())});
    return;
  }
  if (auto st = mb_->Publish(subject_, data); !st) {
    log_.Error("failed to publish empty topology snapshot to NATS", {Err(st.error())});
    return;
  }
  if (onDataPublished_) onDataPublished_();
  log_.Info("published empty IS-IS topology snapshot (adjacency lost)", {String("subject", subject_)});
}

// ---- LSP events ----

void ISISCollector::publishLSPUpdateEvent(const lisis::LSPID& id, std::string_view action, uint32_t seq) {
  bus::LSPUpdateEvent ev;
  ev.Type = std::string(bus::kLSPUpdateType);
  ev.Timestamp = clock_->Now();
  ev.CollectorID = cfg_.Collector.ID;
  ev.AreaID = areaLabel_;
  ev.Action = std::string(action);
  ev.LSPID = id.String();
  ev.SeqNumber = seq;
  // Node attributes such as hostname and overload are read from fragment 0, whichever fragment
  // changed. For a change to fragment 3, LSPID and SeqNumber describe fragment 3 and the hostname
  // comes from fragment 0. Without a stored fragment 0 these fields keep their defaults.
  lisis::LSPID node{id.SystemID, 0, 0};
  if (auto stored = lsdb_->Get(node)) {
    const auto& l = stored->LSP;
    ev.Checksum = l.Checksum;
    ev.Lifetime = l.RemainingLifetime;
    ev.Overload = l.OLBit;
    ev.ATTBits = l.ATTBits;
    ev.ISType = l.ISType;
    if (const auto* t = lisis::FindTLV(l.TLVs, lisis::kTLVHostname)) {
      ev.Hostname.assign(t->Value.begin(), t->Value.end());
    }
  }
  ev.Level = lspLevel();
  const auto& c = cfg_.Collector;
  // Filled in by hand instead of through FillHierarchy: this event takes the plain value of
  // ProcessID, and no address family is set.
  ev.Network = c.Network;
  ev.ASN = c.AutonomousSystem;
  ev.Domain = c.RoutingDomain;
  ev.Protocol = c.ProtocolInstance.Protocol;
  ev.ProcessID = c.ProtocolInstance.ProcessID.value;
  if (auto st = bus::PublishJSON(*mb_, lsdbSubject_, ev); !st) {
    log_.Error("failed to publish LSP update event", {Err(st.error())});
  }
}

// ---- adjacency events ----

void ISISCollector::publishAdjChange(lisis::AdjState old_state, lisis::AdjState new_state) {
  {
    std::lock_guard lock(adjPubMu_);
    // Only the latest pair is kept. If Init and then Down arrive while a timer is pending, the
    // Down overwrites the Init and one event goes out.
    adjPubOld_ = old_state;
    adjPubNew_ = new_state;
    adjPubPending_ = true;
    const Time now = clock_->Now();
    if (adjPubLast_ && now - *adjPubLast_ < kAdjPubSpacing) {
      if (!adjPubTimer_ && !stopping_.load()) {
        std::weak_ptr<ISISCollector> weak = weak_from_this();
        // The timer covers just the rest of the spacing: if the spacing were 5 s and the last
        // event 2 s old, it would fire in 3 s.
        adjPubTimer_ = clock_->AfterFunc(kAdjPubSpacing - (now - *adjPubLast_), [weak] {
          if (auto c = weak.lock()) c->flushAdjPub();
        });
      }
      return;
    }
  }
  // The lock has to be released before this call, because flushAdjPub takes adjPubMu_ itself.
  flushAdjPub();
}

void ISISCollector::flushAdjPub() {
  lisis::AdjState old_state, new_state;
  bool was_up = false;
  {
    std::lock_guard lock(adjPubMu_);
    // A timer still waiting is not needed any more (when this runs as that timer's
    // callback, stopping it is a no-op).
    if (auto timer = std::exchange(adjPubTimer_, std::nullopt)) clock_->StopTimer(*timer);
    // Nothing pending means another run has already sent the change, for example a direct flush
    // that overtook the timer.
    if (!adjPubPending_) return;
    old_state = adjPubOld_;
    new_state = adjPubNew_;
    adjPubPending_ = false;
    adjPubLast_ = clock_->Now();
    // Remembers that an Up went out and no Down has followed it yet. A router that
    // shuts down reports Down in its last IIH, which takes the adjacency Up -> Init
    // and then, at hold-timer expiry, Init -> Down: the Down still ends an adjacency
    // that was up and must clear its topology.
    was_up = adjPubWasUp_;
    if (new_state == lisis::AdjState::kUp) adjPubWasUp_ = true;
    if (new_state == lisis::AdjState::kDown) adjPubWasUp_ = false;
  }
  const std::string peer = neighbor_ ? neighbor_->PeerSystemID().String() : std::string();
  bus::AdjacencyStateEvent ev;
  ev.Type = std::string(bus::kAdjacencyStateType);
  ev.Timestamp = clock_->Now();
  ev.CollectorID = cfg_.Collector.ID;
  ev.AreaID = areaLabel_;
  ev.NeighborRID = peer;
  ev.OldState = AdjStateText(static_cast<int>(old_state));
  ev.NewState = AdjStateText(static_cast<int>(new_state));
  if (auto st = bus::PublishJSON(*mb_, adjSubject_, ev); !st) {
    log_.Error("failed to publish adjacency state event", {Err(st.error())});
  }
  if (new_state == lisis::AdjState::kDown && was_up) {
    log_.Warn("IS-IS adjacency DOWN — publishing empty topology", {String("peer", peer)});
    publishEmptyTopology();
  }
  // Init counts as degraded too; Up is the one state reported as running.
  if (statusFunc_) statusFunc_(new_state == lisis::AdjState::kUp ? "running" : "degraded");
}

// ---- heartbeat ----

void ISISCollector::publishAreaHeartbeat() {
  std::lock_guard lock(initialSync_.mu);
  // The heartbeat goes out only while the synchronization is both active and ready, and the lock
  // is kept during the publish so that an adjacency change cannot reset the gate in between.
  if (!initialSync_.active || !initialSync_.ready) return;
  bus::AreaHeartbeatEvent ev;
  ev.Type = std::string(bus::kAreaHeartbeatType);
  ev.Timestamp = clock_->Now();
  FillHierarchy(ev, cfg_);
  ev.Areas = std::vector<std::string>{areaLabel_};
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {Err(st.error())});
  }
}

}  // namespace lantix::collector::isisc
