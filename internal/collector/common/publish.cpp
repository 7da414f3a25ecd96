/*
 * Turns a collector's topologies, LSA changes and adjacency changes into JSON events on the bus,
 * and prints the topology when the display is on. The identity and subjects are derived from the
 * configuration up front, and the publishing methods fill their events from them.
 * DisplayAndPublish compares the topology's hash and the age of the last publication before it
 * sends a snapshot. PublishEmptyTopology raises force_resync_, which makes the next
 * DisplayAndPublish pass over that comparison. A failed publish is logged and not retried by the
 * method that met it.
 */
#include "internal/collector/common/publish.h"

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/ospf/dotted.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"

namespace lantix::collector::common {

namespace {

using logging::Err;
using logging::Int;
using logging::String;

// Indented JSON with "<", ">" and "&" escaped, so the output is safe to paste into
// HTML. Those characters can only occur inside strings, where the escapes mean the
// same character.
std::string IndentedJSON(const nlohmann::ordered_json& j) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, which dump would otherwise answer
  // with an exception.
  std::string raw = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

PublishIdentity OSPFIdentity(const config::CollectorConfig& cfg) {
  PublishIdentity id;
  id.collector_id = cfg.Collector.ID;
  id.collector_router_id = cfg.OSPF.RouterID;
  id.local_router_id = ospf::Uint32ToDottedDecimal(cfg.RouterIDAsUint32());
  id.network = cfg.Collector.Network;
  id.asn = cfg.Collector.AutonomousSystem;
  id.domain = cfg.Collector.RoutingDomain;
  id.protocol = cfg.Collector.ProtocolInstance.Protocol;
  id.process_id = cfg.Collector.ProtocolInstance.ProcessID;
  id.address_family = cfg.Collector.ProtocolInstance.AddressFamily;
  id.area_text = cfg.OSPF.Area;
  id.dotted_area = ospf::Uint32ToDottedDecimal(cfg.AreaIDAsUint32());
  return id;
}

PublishSubjects OSPFSubjects(const config::CollectorConfig& cfg) {
  const auto& c = cfg.Collector;
  const auto& pi = c.ProtocolInstance;
  // The order must follow the fields of PublishSubjects: topology, lsdb, adjacency. All three are
  // strings, so a swap would compile and send events to the wrong subject.
  return PublishSubjects{
      bus::TopologySubject(c.Network, c.AutonomousSystem, c.RoutingDomain, pi.Protocol, pi.ProcessID.value,
                           pi.AddressFamily, cfg.OSPF.Area),
      bus::LSDBSubject(c.Network, c.AutonomousSystem, c.RoutingDomain, pi.Protocol, pi.ProcessID.value,
                       pi.AddressFamily, cfg.OSPF.Area),
      bus::AdjacencySubject(c.Network, c.AutonomousSystem, c.RoutingDomain, pi.Protocol, pi.ProcessID.value,
                            pi.AddressFamily, cfg.OSPF.Area),
  };
}

// An empty now is replaced by the system clock here, since calling an empty std::function throws.
Publisher::Publisher(PublishIdentity identity, PublishSubjects subjects, std::shared_ptr<bus::MessageBus> mb,
                     logging::Logger log, std::function<Time()> now)
    : id_(std::move(identity)),
      subjects_(std::move(subjects)),
      mb_(std::move(mb)),
      log_(std::move(log)),
      now_(now ? std::move(now) : std::function<Time()>([] { return lantix::Now(); })),
      out_(&std::cout) {}

// A null out keeps the current stream. The stream is not owned and must outlive the publisher. Set
// this up before the tasks start, as the fields are written without a lock.
void Publisher::SetDisplay(bool display, bool json, std::ostream* out) {
  display_ = display;
  json_ = json;
  if (out) out_ = out;
}

// The text is complete before out_mu_ is taken, so the lock covers only the write, and a failed
// encoding prints nothing.
void Publisher::DisplayTopology(const topology::Topology& topology) {
  std::string text;
  if (json_) {
    try {
      nlohmann::ordered_json j = topology;
      text = IndentedJSON(j) + "\n";
    } catch (const std::exception& e) {
      log_.Error(fmt::format("failed to encode {}topology as JSON", tag_), {String("error", e.what())});
      return;
    }
  } else {
    text = topology::FormatTopology(topology);
  }
  std::lock_guard lock(out_mu_);
  *out_ << text;
  out_->flush();
}

bool Publisher::DisplayAndPublish(const topology::Topology& topology) {
  // The display and the callback come before the unchanged check, so they also run for a topology
  // whose publication is then skipped.
  if (display_) DisplayTopology(topology);
  if (on_data_published_) on_data_published_();

  const uint64_t hash = topology::HashTopology(topology);
  const Time now = now_();

  // exchange reads and clears the flag in one step, so a request raised by another task after this
  // point is kept for the next call.
  const bool forced = force_resync_.exchange(false);
  // With the same hash, a call 109 s after the last publication is skipped and one at 110 s
  // publishes; a different hash publishes at once. have_topo_hash_ tells "nothing published yet"
  // apart from a real hash that happens to be 0.
  if (!forced && have_topo_hash_ && hash == last_topo_hash_ && now - last_topo_publish_ < kTopologyRepublishAge) {
    log_.Debug(fmt::format("{}topology unchanged, skipping publish", tag_.empty() ? "OSPF " : tag_),
               {Int("routers", topology.Devices.size()), Int("links", topology.Links.size())});
    return false;
  }
  log_.Debug(fmt::format("{}topology extracted", tag_), {Int("routers", topology.Devices.size()), Int("links", topology.Links.size()),
                                    Int("stubs", topology.StubNetworks.size())});
  if (!PublishTopologySnapshot(topology, hash)) return false;
  // Reached only after a successful publish; a failure leaves the previous hash and time standing.
  last_topo_hash_ = hash;
  have_topo_hash_ = true;
  last_topo_publish_ = now;
  return true;
}

namespace {

// Shared by the full and the empty snapshot, so both carry the same collector and hierarchy. The
// area ID is left to the caller, because the two take it from different places.
void FillHeader(bus::TopologySnapshotEvent& ev, const PublishIdentity& id, Time now) {
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = now;
  ev.CollectorID = id.collector_id;
  ev.CollectorRouterID = id.collector_router_id;
  ev.Network = id.network;
  ev.ASN = id.asn;
  ev.Domain = id.domain;
  ev.Protocol = id.protocol;
  ev.ProcessID = id.process_id;
  ev.AddressFamily = id.address_family;
}

}  // namespace

bool Publisher::PublishTopologySnapshot(const topology::Topology& topology, uint64_t hash) {
  bus::TopologySnapshotEvent ev;
  FillHeader(ev, id_, now_());
  ev.AreaID = topology.AreaID;
  ev.TopoHash = hash;
  topology::PopulateSnapshotEvent(ev, topology);

  std::string data;
  try {
    // Encoding is kept apart from publishing so that its exception can be logged as such and the
    // size is at hand for the debug line.
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error(fmt::format("failed to marshal {}topology snapshot event", tag_), {String("error", e.what())});
    return false;
  }
  if (auto st = mb_->Publish(subjects_.topology, data); !st) {
    log_.Error(fmt::format("failed to publish {}topology snapshot to NATS", tag_), {Err(st.error())});
    return false;
  }
  log_.Debug(fmt::format("published {}topology snapshot to NATS", tag_),
             {String("subject", subjects_.topology), Int("bytes", data.size())});
  return true;
}

void Publisher::PublishEmptyTopology() {
  bus::TopologySnapshotEvent ev;
  FillHeader(ev, id_, now_());
  // There is no topology to take the area from, so the configured one is used in dotted form. The
  // hash and the contents stay as the event type initializes them.
  ev.AreaID = id_.dotted_area;

  std::string data;
  try {
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error("failed to marshal empty topology snapshot", {String("error", e.what())});
    return;
  }
  if (auto st = mb_->Publish(subjects_.topology, data); !st) {
    log_.Error("failed to publish empty topology snapshot to NATS", {Err(st.error())});
    return;
  }
  // Called only once the empty snapshot is out, whereas DisplayAndPublish calls it before it tries
  // to publish.
  if (on_data_published_) on_data_published_();
  // The area has just been cleared on the bus while last_topo_hash_ still describes the old
  // topology. Without the flag, the same topology coming back within 110 s would be skipped as
  // unchanged. It is atomic because this method may run outside the topology task, which owns the
  // hash and time.
  force_resync_.store(true);
  log_.Info(fmt::format("published empty {}topology snapshot (adjacency lost)", tag_), {String("subject", subjects_.topology)});
}

// Goes to one fixed subject instead of a per-area one, so the identity fields in the payload have
// to say which area is alive.
void Publisher::PublishAreaHeartbeat() {
  bus::AreaHeartbeatEvent ev;
  ev.Type = std::string(bus::kAreaHeartbeatType);
  ev.Timestamp = now_();
  ev.CollectorID = id_.collector_id;
  ev.Network = id_.network;
  ev.ASN = id_.asn;
  ev.Domain = id_.domain;
  ev.Protocol = id_.protocol;
  ev.ProcessID = id_.process_id;
  ev.AddressFamily = id_.address_family;
  ev.Areas = std::vector<std::string>{id_.area_text};
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {Err(st.error())});
  }
}

void Publisher::PublishLSAUpdate(const LSAChange& change) {
  bus::LSAUpdateEvent ev;
  ev.Type = std::string(bus::kLSAUpdateType);
  ev.Timestamp = now_();
  ev.CollectorID = id_.collector_id;
  ev.AreaID = id_.area_text;
  ev.Action = change.action;
  ev.LSAType = change.ls_type;
  ev.LSID = ospf::Uint32ToDottedDecimal(change.lsid);
  ev.AdvRouter = ospf::Uint32ToDottedDecimal(change.adv_router);
  ev.SeqNumber = change.seq_number;
  // The old number has a meaning only when an instance was replaced; for other actions 0 is sent,
  // whatever the caller left in the field.
  ev.OldSeqNumber = change.action == "update" ? change.old_seq_number : 0;
  ev.LSAge = change.ls_age;
  ev.Checksum = change.checksum;
  ev.Options = change.options;
  if (auto st = bus::PublishJSON(*mb_, subjects_.lsdb, ev); !st) {
    log_.Error("failed to publish LSA update event", {Err(st.error())});
  }
}

// Both states are plain text and are passed on unchecked, old before new; swapping them compiles
// and reports the transition backwards.
void Publisher::PublishAdjacencyState(uint32_t neighbor_router_id, std::string_view old_state,
                                      std::string_view new_state) {
  bus::AdjacencyStateEvent ev;
  ev.Type = std::string(bus::kAdjacencyStateType);
  ev.Timestamp = now_();
  ev.CollectorID = id_.collector_id;
  ev.AreaID = id_.area_text;
  ev.NeighborRID = ospf::Uint32ToDottedDecimal(neighbor_router_id);
  ev.LocalRID = id_.local_router_id;
  ev.OldState = std::string(old_state);
  ev.NewState = std::string(new_state);
  if (auto st = bus::PublishJSON(*mb_, subjects_.adjacency, ev); !st) {
    log_.Error("failed to publish adjacency state event", {Err(st.error())});
  }
}

}  // namespace lantix::collector::common
