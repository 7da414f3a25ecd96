// What the OSPFv3 collector publishes: topology snapshots under the unchanged-topology
// rule, the empty snapshot after a lost adjacency, LSA and adjacency events, the area
// heartbeat, and the console display.
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/collector/ospfv3/collector.h"
#include "internal/ospf/dotted.h"
#include "internal/topology/hash.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/snapshot.h"

namespace lantix::collector::ospfv3 {

namespace {

using logging::Err;
using logging::Int;
using logging::String;
namespace v3 = ospf::v3;

// Indented JSON with "<", ">" and "&" escaped; they occur only inside strings, where
// the escapes mean the same characters.
std::string IndentedJSON(const nlohmann::ordered_json& j) {
  // With ensure_ascii false, non-ASCII text stays as UTF-8. The replace handler writes U+FFFD for
  // invalid bytes, where the default handler would throw.
  std::string raw = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      // One byte becomes six, so the result can outgrow the reserved size: "a<b" turns from three
      // bytes into eight.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Sets the fields that the full and the empty snapshot share. AreaID and TopoHash are left to the
// caller, because only the full snapshot has a topology to take them from.
void FillHeader(bus::TopologySnapshotEvent& ev, const common::PublishIdentity& id) {
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = lantix::Now();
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

// The whole text is built before anything is written, so a failed JSON encoding is logged and
// leaves no partial output. The try block covers both the conversion and the dump.
void CollectorV3::PrintTopology(const topology::Topology& topo) {
  std::string text;
  if (json_) {
    try {
      nlohmann::ordered_json j = topo;
      text = IndentedJSON(j) + "\n";
    } catch (const std::exception& e) {
      log_.Error("failed to encode v3 topology as JSON", {String("error", e.what())});
      return;
    }
  } else {
    text = topology::FormatTopology(topo);
  }
  // Held over the write and the flush, so that other writers that take out_mu_ cannot mix their
  // text into this one. Formatting stays outside the lock to keep it short.
  std::lock_guard lock(out_mu_);
  *out_ << text;
  out_->flush();
}

// Extracts the topology from the LSDB once and uses that one result for the display, the hash and
// the snapshot. The display and the callback come before the unchanged test, so they also run on
// calls that publish nothing.
void CollectorV3::DisplayTopology() {
  auto topo = topology::ExtractTopologyV3(*lsdb_, dotted_area_);
  if (display_.load()) PrintTopology(topo);
  if (on_data_published_) on_data_published_();

  const uint64_t hash = topology::HashTopology(topo);
  const Time now = clock_->Now();
  // Reads and clears the request in one atomic step; with a separate load and store, a request set
  // between the two would be wiped unseen.
  const bool forced = force_resync_.exchange(false);
  // Skipping needs all four conditions. have_topo_hash_ covers the time before the first snapshot,
  // when there is no hash to compare with, and an unchanged topology goes out again once its age
  // reaches kTopologyRepublishAge.
  if (!forced && have_topo_hash_ && hash == last_topo_hash_ && now - last_topo_publish_ < common::kTopologyRepublishAge) {
    log_.Debug("v3 topology unchanged, skipping publish",
               {Int("routers", topo.Devices.size()), Int("links", topo.Links.size())});
    return;
  }
  log_.Debug("v3 topology extracted", {Int("routers", topo.Devices.size()), Int("links", topo.Links.size()),
                                       Int("stubs", topo.StubNetworks.size())});
  if (!PublishTopologySnapshot(topo, hash)) return;
  // Reached only after a successful publish, so hash and time describe the last topology snapshot
  // this method sent, not the last one it extracted.
  last_topo_hash_ = hash;
  have_topo_hash_ = true;
  last_topo_publish_ = now;
}

// Encoding reports failure by an exception and the bus by a status; both are logged here and
// become false, which keeps DisplayTopology from recording the hash.
bool CollectorV3::PublishTopologySnapshot(const topology::Topology& topo, uint64_t hash) {
  bus::TopologySnapshotEvent ev;
  FillHeader(ev, identity_);
  ev.AreaID = topo.AreaID;
  ev.TopoHash = hash;
  topology::PopulateSnapshotEvent(ev, topo);
  std::string data;
  try {
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error("failed to marshal v3 topology snapshot event", {String("error", e.what())});
    return false;
  }
  if (auto st = mb_->Publish(subjects_.topology, data); !st) {
    log_.Error("failed to publish v3 topology snapshot to NATS", {Err(st.error())});
    return false;
  }
  log_.Debug("published v3 topology snapshot to NATS",
             {String("subject", subjects_.topology), Int("bytes", data.size())});
  return true;
}

// Sends a snapshot with only the header and the area filled in; the hash and the topology content
// keep the event's defaults.
void CollectorV3::PublishEmptyTopology() {
  bus::TopologySnapshotEvent ev;
  FillHeader(ev, identity_);
  ev.AreaID = dotted_area_;
  std::string data;
  try {
    data = bus::EncodeJSON(ev);
  } catch (const std::exception& e) {
    log_.Error("failed to marshal empty v3 topology snapshot", {String("error", e.what())});
    return;
  }
  if (auto st = mb_->Publish(subjects_.topology, data); !st) {
    log_.Error("failed to publish empty v3 topology snapshot", {Err(st.error())});
    return;
  }
  if (on_data_published_) on_data_published_();
  // The empty snapshot leaves last_topo_hash_ alone. Without this flag, a topology that came back
  // identical within the republish age would be skipped, and subscribers would be left with the
  // empty one.
  force_resync_.store(true);
  log_.Info("published empty v3 topology snapshot (adjacency lost)", {String("subject", subjects_.topology)});
}

// Goes to one fixed subject, unlike the other events here, which use the collector's own
// subjects_. A failure is only a warning and changes no state.
void CollectorV3::PublishAreaHeartbeat() {
  bus::AreaHeartbeatEvent ev;
  ev.Type = std::string(bus::kAreaHeartbeatType);
  ev.Timestamp = lantix::Now();
  ev.CollectorID = identity_.collector_id;
  ev.Network = identity_.network;
  ev.ASN = identity_.asn;
  ev.Domain = identity_.domain;
  ev.Protocol = identity_.protocol;
  ev.ProcessID = identity_.process_id;
  ev.AddressFamily = identity_.address_family;
  ev.Areas = std::vector<std::string>{identity_.area_text};
  if (auto st = bus::PublishJSON(*mb_, bus::kHeartbeatSubject, ev); !st) {
    log_.Warn("failed to publish area heartbeat", {Err(st.error())});
  }
}

// The LS type is cut to its low byte, so 0x2001 is published as 1 and the flooding scope bits
// above it are not in the event.
void CollectorV3::PublishLSAUpdate(const v3::LSAChangeInfo& info) {
  bus::LSAUpdateEvent ev;
  ev.Type = std::string(bus::kLSAUpdateType);
  ev.Timestamp = lantix::Now();
  ev.CollectorID = identity_.collector_id;
  ev.AreaID = identity_.area_text;
  ev.Action = info.Action;
  // The event carries the function code: the low byte of the 16-bit LS type.
  ev.LSAType = static_cast<uint8_t>(info.Key.LSType & 0xFF);
  // Dotted form is only a notation for the 32-bit number: a link state ID of 10 reads 0.0.0.10.
  ev.LSID = ospf::Uint32ToDottedDecimal(info.Key.LSID);
  ev.AdvRouter = ospf::Uint32ToDottedDecimal(info.Key.AdvRouter);
  ev.SeqNumber = info.Header.SeqNumber;
  ev.OldSeqNumber = info.OldSeqNum;
  ev.LSAge = info.Header.LSAge;
  ev.Checksum = info.Header.Checksum;
  ev.Options = info.Options;
  if (auto st = bus::PublishJSON(*mb_, subjects_.lsdb, ev); !st) {
    log_.Error("failed to publish LSA update event", {Err(st.error())});
  }
}

void CollectorV3::PublishAdjacencyState(uint32_t neighbor, v3::NeighborState old_state,
                                        v3::NeighborState new_state) {
  bus::AdjacencyStateEvent ev;
  ev.Type = std::string(bus::kAdjacencyStateType);
  ev.Timestamp = lantix::Now();
  ev.CollectorID = identity_.collector_id;
  ev.AreaID = identity_.area_text;
  ev.NeighborRID = ospf::Uint32ToDottedDecimal(neighbor);
  ev.LocalRID = identity_.local_router_id;
  // The states travel as names, not numbers. The qualifier matters to the reader: plain String is
  // the logging field helper here.
  ev.OldState = v3::String(old_state);
  ev.NewState = v3::String(new_state);
  if (auto st = bus::PublishJSON(*mb_, subjects_.adjacency, ev); !st) {
    log_.Error("failed to publish adjacency state event", {Err(st.error())});
  }
}

}  // namespace lantix::collector::ospfv3
