// The MPLS-TE tunnel inventory of one target: probe, walk, merge of the instances,
// upsert, a stale sweep after a complete walk only, and one diff event per network.
#include "internal/snmppoller/mpls_tunnels.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/snmppoller/inventory.h"

namespace lantix::snmppoller {

using snmp::client::Varbind;

// A value for either scalar is enough to set answered; a scalar that is missing stays 0.
mplsProbe probeMplsScalars(const Context& ctx, snmp::client::SNMPClient& c) {
  mplsProbe p;
  auto pkt = c.Get(ctx, {"." + std::string(snmp::kMplsTunnelConfigured), "." + std::string(snmp::kMplsTunnelActive)});
  if (!pkt || pkt->ErrorStatus != 0) return p;
  for (const auto& v : pkt->Variables) {
    namespace ber = snmp::client::ber;
    // An agent can refuse a single object inside an otherwise successful response. Such entries
    // are skipped, so a device that returns them for both scalars counts as not answering.
    if (v.Type == ber::kNull || v.Type == ber::kNoSuchObject || v.Type == ber::kNoSuchInstance ||
        v.Type == ber::kEndOfMibView)
      continue;
    p.answered = true;
    uint32_t low = 0;
    // The value may arrive signed or unsigned, and only its low 32 bits are kept: a signed -1
    // becomes 4294967295.
    if (const auto* i = std::get_if<int64_t>(&v.Val)) low = static_cast<uint32_t>(static_cast<uint64_t>(*i));
    if (const auto* u = std::get_if<uint64_t>(&v.Val)) low = static_cast<uint32_t>(*u);
    std::string_view name = v.Name;
    // The constants carry no leading dot, so one in the response is dropped before the comparison.
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name == snmp::kMplsTunnelConfigured) p.configured = low;
    if (name == snmp::kMplsTunnelActive) p.active = low;
  }
  return p;
}

std::pair<snmp::mplsTunnelRows, std::optional<Error>> walkMplsTunnelRows(const Context& ctx,
                                                                         snmp::client::SNMPClient& c, bool full) {
  // A walk goes column by column, so the cells of one tunnel row arrive apart. They are gathered
  // here across the callbacks and, on a status poll, across the separate walks.
  snmp::mplsTunnelRows rows;
  auto cell = [&](const Varbind& v) -> Status {
    snmp::addMplsTunnelCell(rows, v);
    return Ok();
  };
  if (full) {
    if (auto st = c.BulkWalk(ctx, "." + std::string(snmp::kMplsTunnelEntry), cell); !st)
      return {std::move(rows), st.error()};
    return {std::move(rows), std::nullopt};
  }
  // The first column that fails ends the loop, so rows can come back without their later columns.
  for (uint32_t col : snmp::kMplsStatusColumns)
    if (auto st = c.BulkWalk(ctx, fmt::format(".{}.{}", snmp::kMplsTunnelEntry, col), cell); !st)
      return {std::move(rows), st.error()};
  return {std::move(rows), std::nullopt};
}

// Returns the number of merged tunnels, even when storing them is skipped or refused, and 0 when
// the pass stops before its walk. The order of steps matters: the diff needs the stored rows as
// they were before the upsert, and the sweep must follow the upsert that refreshes them.
int Inventory::pollMPLSTunnels(const Context& ctx, snmp::client::SNMPClient& c, targetState& st, bool full) {
  const auto& t = st.target;
  if (t.DeviceID.empty() || mplsDiscoveryMode(t.DeviceID) == "off") return 0;
  const auto target = logging::String("target", t.Hostname);

  auto probe = probeMplsScalars(ctx, c);
  st.mplsProbed = true;
  st.mplsCapable = probe.answered;
  st.mplsConfigured = probe.configured;
  st.mplsActive = probe.active;
  if (full)
    if (auto s = store_.SetDeviceMPLSCapable(ctx, t.DeviceID, probe.answered); !s)
      log_.Warn("mpls: persist capability flag", {logging::Err(s.error()), target});
  // Counts of 0 end the pass only when no tunnels are known. With mplsKnown at 3 and both scalars
  // at 0 the walk still runs, finds an empty table and lets the sweep remove the three; mplsKnown
  // then becomes 0 and the next poll stops here.
  if (!probe.answered || (probe.configured == 0 && probe.active == 0 && st.mplsKnown <= 0)) return 0;

  // The sweep's cut-off comes from the database, whose NOW() stamps the rows' last
  // sighting: a poller clock ahead of it would sweep the rows this walk refreshes.
  auto start = store_.DatabaseTime(ctx);
  // Without a cut-off the pass ends before the walk, leaving the stored rows and mplsKnown as they
  // were.
  if (!start) {
    log_.Warn("mpls: database time unavailable; skipping", {logging::Err(start.error()), target});
    return 0;
  }
  // A steady clock keeps wall clock steps out of the duration; failed walks are observed too.
  const auto walk_began = std::chrono::steady_clock::now();
  auto [rows, err] = walkMplsTunnelRows(ctx, c, full);
  if (metrics_) {
    metrics_->MPLSWalkDuration->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_began).count());
    if (err) metrics_->MPLSWalkErrors->WithLabelValues(t.Hostname).Inc();
  }
  // A failed walk does not end the pass: the rows it did read are merged, stored and compared
  // below, and err only holds back the sweep.
  if (err) log_.Warn("mpls: tunnel walk failed; keeping last-known state", {logging::Err(*err), target});

  auto [merged, skipped] = snmp::mergeMplsRows(rows);
  if (skipped > 0)
    log_.Warn("mpls: rows below completeness bar (walk skew); prior state retained",
              {logging::Int("skipped", skipped), target});
  const int count = static_cast<int>(merged.size());

  // The network is looked up again because it can leave the cache during the walk, and the records
  // and the event need its ID.
  auto net = network_ ? network_(t.DeviceID) : std::nullopt;
  if (!net) {
    log_.Warn("mpls: no cached network config; skipping persist", {target});
    return count;
  }

  using Key = std::tuple<int64_t, std::string, std::string>;
  // The key leaves out the instance, so a tunnel that moves from instance 3 to 4 is still matched
  // with its stored row.
  std::map<Key, store::MPLSTunnel> prior;
  if (auto p = store_.ListMPLSTunnelsByObserver(ctx, t.DeviceID); p) {
    for (auto& r : *p) {
      // The key copies its strings before the row is moved into the map.
      Key k{r.TunnelIndex, r.IngressLSRID, r.EgressLSRID};
      prior.emplace(std::move(k), std::move(r));
    }
  } else {
    log_.Warn("mpls: read prior tunnels", {logging::Err(p.error()), target});
  }

  // Each LSR ID is looked up once per call; a failed look-up stays unresolved.
  std::map<std::string, std::string> devices;
  // The returned reference stays valid while later look-ups add entries, as std::map does not move
  // its nodes. A failed look-up is cached as an empty ID.
  auto resolve = [&](const std::string& lsr) -> const std::string& {
    auto it = devices.find(lsr);
    if (it != devices.end()) return it->second;
    std::string id;
    if (auto got = store_.GetDeviceIDByAnyAddress(ctx, net->ID, lsr); got) {
      id = std::move(*got);
    } else {
      log_.Warn("mpls: resolve endpoint", {logging::Err(got.error()), logging::String("lsr_id", lsr)});
    }
    return devices.emplace(lsr, std::move(id)).first->second;
  };

  std::vector<store::MPLSTunnel> recs;
  recs.reserve(merged.size());
  std::vector<bus::MPLSTunnelChange> changes;
  std::set<Key> seen;
  for (const auto& m : merged) {
    store::MPLSTunnel rec;
    rec.NetworkID = net->ID;
    rec.TunnelIndex = m.TunnelIndex;
    rec.ActiveInstance = m.Instance;
    rec.IngressLSRID = m.Ingress;
    rec.EgressLSRID = m.Egress;
    rec.HeadendDeviceID = resolve(m.Ingress);
    rec.TailendDeviceID = resolve(m.Egress);
    rec.ObservedByDeviceID = t.DeviceID;
    rec.TunnelRole = m.Role;
    rec.Name = m.Name;
    rec.AdminStatus = m.Admin;
    rec.OperStatus = m.Oper;
    rec.SignallingProto = m.Sig;
    Key k{m.TunnelIndex, m.Ingress, m.Egress};
    // The search comes before k is moved into seen, after which k no longer holds a usable key.
    auto old = prior.find(k);
    seen.insert(std::move(k));
    // A status walk reads no names, so the event falls back on the stored one.
    bus::MPLSTunnelChange ch{.Change = {},
                             .TunnelIndex = m.TunnelIndex,
                             .IngressLSRID = m.Ingress,
                             .EgressLSRID = m.Egress,
                             .Name = m.Name.empty() && old != prior.end() ? old->second.Name : m.Name,
                             .ObservedByDeviceID = t.DeviceID,
                             .HeadendDeviceID = rec.HeadendDeviceID,
                             .TailendDeviceID = rec.TailendDeviceID,
                             .NewOperStatus = m.Oper,
                             .NewInstance = m.Instance};
    // At most one change is reported per tunnel, and status wins over a reroute: up on instance 3
    // to down on 4 gives "status". A move from 3 to 4 that stays down gives no change, but the new
    // instance is still stored.
    if (old == prior.end()) {
      ch.Change = "appeared";
    } else if (old->second.OperStatus != m.Oper) {
      ch.Change = "status";
    } else if (m.Oper == 1 && old->second.ActiveInstance != m.Instance) {
      ch.Change = "rerouted";
    }
    if (!ch.Change.empty()) {
      if (old != prior.end()) {
        ch.OldOperStatus = old->second.OperStatus;
        ch.OldInstance = static_cast<uint32_t>(old->second.ActiveInstance);
      }
      changes.push_back(std::move(ch));
    }
    // Unchanged tunnels are upserted as well, since the sweep goes by the last sighting.
    recs.push_back(std::move(rec));
  }

  if (!recs.empty()) {
    if (auto u = store_.UpsertMPLSTunnels(ctx, recs); !u) {
      log_.Error("mpls: upsert tunnels", {logging::Err(u.error()), target});
      // Sweeping after a refused upsert could delete rows the walk found but did not refresh, and
      // the event would report a state that was not stored.
      return count;
    }
  }
  // A tunnel that a failed walk missed or the merge skipped may still exist on the device, so one
  // error or one skipped row calls off the whole sweep. A complete walk of an empty table does
  // sweep.
  if (!err && skipped == 0) {
    auto removed = store_.RemoveStaleMPLSTunnels(ctx, t.DeviceID, *start);
    if (!removed) {
      log_.Warn("mpls: stale sweep", {logging::Err(removed.error()), target});
    } else if (*removed > 0) {
      // The sweep returns just a count, so the vanished tunnels are worked out as the prior keys
      // this walk did not see.
      for (const auto& [k, p] : prior)
        if (!seen.count(k))
          changes.push_back({.Change = "vanished",
                             .TunnelIndex = static_cast<uint32_t>(p.TunnelIndex),
                             .IngressLSRID = p.IngressLSRID,
                             .EgressLSRID = p.EgressLSRID,
                             .Name = p.Name,
                             .ObservedByDeviceID = t.DeviceID,
                             .HeadendDeviceID = p.HeadendDeviceID,
                             .TailendDeviceID = p.TailendDeviceID,
                             .OldOperStatus = p.OperStatus,
                             .OldInstance = static_cast<uint32_t>(p.ActiveInstance)});
    }
  }
  if (!changes.empty() && bus_) {
    bus::MPLSTunnelDiffEvent ev{.Type = std::string(bus::kMPLSTunnelDiffType), .Timestamp = now(),
                                .NetworkID = net->ID, .Changes = std::move(changes)};
    if (auto s = bus::PublishJSON(*bus_, bus::MPLSTunnelDiffSubject(net->ID), ev); !s)
      log_.Warn("mpls: publish tunnel diff", {logging::Err(s.error())});
  }
  if (metrics_) metrics_->MPLSTunnels->WithLabelValues(t.Hostname).Set(count);
  // The early returns above leave this count untouched; the next poll uses it to decide whether
  // scalars of 0 still call for a walk.
  st.mplsKnown = count;
  if (full && count > 0) log_.Info("mpls: tunnel inventory refreshed", {logging::Int("tunnels", count), target});
  return count;
}

}  // namespace lantix::snmppoller
