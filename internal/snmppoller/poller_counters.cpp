/*
 * Reads eight traffic counters per interface over SNMP and turns them into stored statistics,
 * rates, utilization samples and a bus event. Each run lists the interfaces, fetches sysUpTime and
 * then the counters, compares them with the baselines in targetState, and writes the results as
 * one batch. Those baselines carry over between runs, so a rate needs an earlier sample under the
 * same key. TrafficPasses plugs this into the poll: it hands discovery to discoverInterfaces,
 * checks the traffic alerts after a completed counter run, and forwards layer-2 work to the passes
 * it wraps.
 */
#include "internal/snmppoller/poller_counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/traffic_alerts.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;

namespace {

constexpr std::string_view kSysUpTime0 = ".1.3.6.1.2.1.1.3.0";
constexpr uint8_t kOctetColumns = 0b11;
// The order is load-bearing: each value is the index into kCounterColumns, the slot in
// counterSnapshot::counters and the bit in `present`. The two octet columns must stay at 0 and 1
// to match the 0b11 mask.
enum Col { kInOctets, kOutOctets, kInUcast, kOutUcast, kInErrors, kOutErrors, kInDiscards, kOutDiscards };

bool IsException(uint8_t type) {
  return type == snmp::client::ber::kNoSuchObject || type == snmp::client::ber::kNoSuchInstance ||
         type == snmp::client::ber::kEndOfMibView;
}

// Keeps "not answered" apart from zero by returning nullopt for a column whose bit is clear.
// Values of 2^63 and above are clamped to the int64 maximum, since a plain cast would turn them
// negative.
std::optional<int64_t> Stored(const counterSnapshot& s, int col) {
  if (!(s.present & (1u << col))) return std::nullopt;
  const uint64_t v = s.counters[col];
  return v >= (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

std::string Num(double v) { return fmt::format("{:.0f}", v); }

// What one index read this run.
struct Reading {
  counterSnapshot snap;
  // Set when either octet column is missing; such an index gets no record and leaves its baseline
  // untouched.
  bool unanswered = false;
};

}  // namespace

bool rateSampleValid(int64_t speed_mbps, double in_bps, double out_bps) {
  if (std::isnan(in_bps) || std::isnan(out_bps)) return false;
  const double top = std::max(in_bps, out_bps);
  if (speed_mbps > 0) return top <= static_cast<double>(speed_mbps) * 1e6 * 1.05;
  return top <= 1e13;
}

std::optional<counterOID> splitCounterOID(std::string_view oid) {
  for (int c = 0; c < 8; ++c) {
    const std::string_view col = kCounterColumns[c];
    // Requiring the dot right after the column keeps a column ending in 1 from matching one ending
    // in 10. The length test comes first, so the character access stays in range and at least one
    // index character follows.
    if (oid.size() <= col.size() + 1 || !oid.starts_with(col) || oid[col.size()] != '.') continue;
    const std::string_view rest = oid.substr(col.size() + 1);
    int idx = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), idx);
    // The whole remainder must be one non-negative int: "12" gives index 12, while "12.3", "12a"
    // or an overflowing number gives nullopt.
    if (ec != std::errc() || p != rest.data() + rest.size() || idx < 0) return std::nullopt;
    return counterOID{c, idx};
  }
  return std::nullopt;
}

// Returns with `collected` false when the interface list fails to load or no interface has an
// ifIndex. Otherwise `collected` is true, even if single requests or store writes failed along the
// way; those are only logged.
CounterResult collectCounters(const Context& ctx, store::Store& st, bus::MessageBus& mb, const logging::Logger& log,
                              snmp::client::SNMPClient& c, targetState& ts, Time now) {
  CounterResult out;
  const auto& tgt = ts.target;
  // 1. The device's interfaces, grouped by ifIndex (listing order kept).
  if (ts.cachedIfaces.empty()) {
    // The store is asked only while the cache is empty, so a device without stored interfaces is
    // looked up again on the next run.
    auto ifs = st.ListInterfacesByDevice(ctx, tgt.DeviceID);
    if (!ifs) {
      log.Error("failed to list interfaces", {logging::Err(ifs.error()), String("device", tgt.RouterID)});
      return out;
    }
    ts.cachedIfaces = cacheIfaces(std::move(*ifs));
  }
  // The groups hold pointers into ts.cachedIfaces, so that vector must not change until the run
  // ends. Several stored interfaces may share one ifIndex; they are polled once.
  std::map<int, std::vector<const cachedIface*>> groups;
  for (const auto& i : ts.cachedIfaces)
    if (i.IfIndex) groups[*i.IfIndex].push_back(&i);
  if (groups.empty()) return out;

  // 2. Group indexes, then donor-only physical ports of SVIs.
  std::vector<int> indexes;
  for (const auto& [idx, _] : groups) indexes.push_back(idx);
  std::set<int> donors;
  // A port that has its own group is already in the list. The insert result drops repeats: if SVIs
  // 100 and 200 both map to unlisted port 10, index 10 is requested once.
  for (const auto& [svi, phys] : ts.sviPhysicalMap)
    if (!groups.contains(phys) && donors.insert(phys).second) indexes.push_back(phys);

  // 3. Reboot check.
  bool rebooted = false;
  if (auto up = c.Get(ctx, {std::string(kSysUpTime0)}); up && up->ErrorStatus == 0 && !up->Variables.empty()) {
    const auto& vb = up->Variables[0];
    if (!IsException(vb.Type)) {
      uint64_t v = 0;
      if (const auto* u = std::get_if<uint64_t>(&vb.Val)) v = *u;
      else if (const auto* i = std::get_if<int64_t>(&vb.Val)) v = *i > 0 ? static_cast<uint64_t>(*i) : 0;
      // Zero stands for "no earlier reading", so the first run never reports a reboot. A failed or
      // exceptional sysUpTime answer skips this block and keeps the previous value for the next
      // comparison.
      if (ts.lastSysUpTime != 0 && v < ts.lastSysUpTime) {
        rebooted = true;
        log.Warn("sysUpTime decreased — device reboot detected, discarding rate samples",
                 {String("target", tgt.Hostname), Int("prev_uptime_cs", ts.lastSysUpTime),
                  Int("curr_uptime_cs", v)});
      }
      // Stored after a reboot too; otherwise each later run would look like another reboot until
      // the uptime passed the old value.
      ts.lastSysUpTime = v;
    }
  }

  // 4-5. Plain GETs of exactly the needed instances, six interfaces a request.
  std::unordered_map<int, Reading> read;
  read.reserve(indexes.size());
  std::vector<std::string> oids;
  oids.reserve(indexes.size() * 8);
  for (int idx : indexes) {
    // Creates the entry up front, so an index the device never mentions still reaches the
    // completeness check below and is marked unanswered.
    read[idx];
    for (auto col : kCounterColumns) oids.push_back(fmt::format("{}.{}", col, idx));
  }
  for (size_t start = 0; start < oids.size(); start += kCounterOIDsPerRequest) {
    std::vector<std::string> chunk(oids.begin() + start,
                                   oids.begin() + std::min(oids.size(), start + kCounterOIDsPerRequest));
    auto pkt = c.Get(ctx, chunk);
    if (!pkt || pkt->ErrorStatus != 0) {
      log.Warn("SNMP Get failed for counters — this chunk's interfaces are recorded as unknown, not zero",
               {pkt ? String("error", fmt::format("error status {}", pkt->ErrorStatus)) : logging::Err(pkt.error()),
                String("target", tgt.Hostname), Int("oids", chunk.size())});
      for (const auto& o : chunk)
        if (auto k = splitCounterOID(o); k && (k->column == kInOctets || k->column == kOutOctets))
          read[k->ifIndex].unanswered = true;
      continue;
    }
    // Answers are matched by OID and not by position, and an index that was not requested is
    // dropped instead of being added to `read`.
    for (const auto& vb : pkt->Variables) {
      auto k = splitCounterOID(vb.Name);
      if (!k) continue;
      auto it = read.find(k->ifIndex);
      if (it == read.end()) continue;
      const bool octet = k->column == kInOctets || k->column == kOutOctets;
      // An exception or NULL on an octet column means the interface is gone (snmpd
      // answers noSuchInstance for a vanished ifIndex): unknown, never zero.
      if (vb.Type == snmp::client::ber::kNull || IsException(vb.Type)) {
        if (octet) it->second.unanswered = true;
        continue;
      }
      uint64_t v = 0;
      if (const auto* u = std::get_if<uint64_t>(&vb.Val)) v = *u;
      else if (const auto* i = std::get_if<int64_t>(&vb.Val)) v = *i > 0 ? static_cast<uint64_t>(*i) : 0;
      it->second.snap.counters[k->column] = v;
      it->second.snap.present |= static_cast<uint8_t>(1u << k->column);
    }
  }
  for (auto& [idx, r] : read) {
    // Both octet counters are required, the other six are not: a `present` of 0b01 marks the index
    // unanswered, while 0b11 is enough. All snapshots share one timestamp, so elapsed times agree
    // across the run.
    if ((r.snap.present & kOctetColumns) != kOctetColumns) r.unanswered = true;
    r.snap.collectedAt = now;
  }

  // 6. Rates only with a baseline from before this run and no reboot.
  const bool rates_allowed = !ts.prevStats.empty() && !rebooted;

  std::vector<store::InterfaceStats> batch;
  std::vector<bus::InterfaceTraffic> traffic;
  for (int idx : indexes) {
    if (donors.contains(idx)) continue;
    const Reading& r = read[idx];
    if (r.unanswered) {
      log.Debug("counters unanswered this poll — skipping (not recording zero)",
                {String("target", tgt.Hostname), Int("ifindex", idx)});
      continue;
    }
    const auto& group = groups[idx];
    // The first listed interface of a group supplies the baseline key, the name and the link
    // speed; the others receive copies of its record.
    const cachedIface& primary = *group.front();
    counterSnapshot snap = r.snap;
    std::string key = primary.ID;
    // Zero in both directions on a mapped SVI is taken as "not counted here", and the physical
    // port's snapshot is used instead. An SVI with traffic of its own keeps its own counters.
    if (snap.counters[kInOctets] == 0 && snap.counters[kOutOctets] == 0) {
      if (auto m = ts.sviPhysicalMap.find(idx); m != ts.sviPhysicalMap.end()) {
        auto p = read.find(m->second);
        if (p == read.end() || p->second.unanswered) {
          log.Debug("SVI donor port unanswered this poll — skipping (not recording SVI zeros)",
                    {String("target", tgt.Hostname), Int("svi_ifindex", idx)});
          continue;
        }
        log.Debug("substituting physical port counters for Cisco SVI",
                  {Int("svi_ifindex", idx), Int("phys_ifindex", m->second), String("if_name", primary.IfName)});
        snap = p->second.snap;
        // A separate key keeps the port's counters from being compared with the SVI's own
        // baseline. Going from 0 to the port's 5,000,000,000 octets would otherwise read as
        // traffic of a single interval.
        key = fmt::format("phys:{}", m->second);
      }
    }
    store::InterfaceStats rec;
    rec.InterfaceID = primary.ID;
    rec.DeviceID = tgt.DeviceID;
    rec.IfIndex = idx;
    rec.CollectedAt = now;
    rec.InOctets = Stored(snap, kInOctets);
    rec.OutOctets = Stored(snap, kOutOctets);
    rec.InUcastPkts = Stored(snap, kInUcast);
    rec.OutUcastPkts = Stored(snap, kOutUcast);
    rec.InErrors = Stored(snap, kInErrors);
    rec.OutErrors = Stored(snap, kOutErrors);
    rec.InDiscards = Stored(snap, kInDiscards);
    rec.OutDiscards = Stored(snap, kOutDiscards);

    auto prev = rates_allowed ? ts.prevStats.find(key) : ts.prevStats.end();
    if (prev != ts.prevStats.end()) {
      const counterSnapshot& old = prev->second;
      const double elapsed = std::chrono::duration<double>(now - old.collectedAt).count();
      // If the clock has not advanced since the baseline, no rate is computed, but the record and
      // the new baseline are still written.
      if (elapsed > 0) {
        // Keeping the old baseline makes the next rate cover the full time. With polls every 10 s
        // and a device refreshing every 20 s, 2,500,000 new octets are divided by 20 s, giving 1
        // Mbps and not 2. From 60 s on, unchanged octets are accepted as a true zero rate.
        if (snap.counters[kInOctets] == old.counters[kInOctets] &&
            snap.counters[kOutOctets] == old.counters[kOutOctets] && elapsed < 60)
          continue;  // not refreshed yet: no record, the old baseline stays
        // Any counter that went backwards (a reset, or a 32-bit error counter
        // wrapping) voids this interface's rates for the run: taken modulo 2^64 it
        // would read as ~10^16 per second.
        bool backwards = false;
        for (int col = 0; col < 8; ++col)
          if ((snap.present & old.present & (1u << col)) && snap.counters[col] < old.counters[col]) backwards = true;
        // A column missing from either sample yields 0, so a packet or error rate of 0 can also
        // mean "not answered". The octet columns are present in both samples, since incomplete
        // readings never become baselines.
        auto delta = [&](int col) -> double {
          if (!(snap.present & old.present & (1u << col))) return 0;
          return static_cast<double>(snap.counters[col] - old.counters[col]);
        };
        // Octets to bits per second: 75,000,000 octets in 30 s give 600,000,000 / 30 = 20 Mbps.
        const double in_bps = delta(kInOctets) * 8 / elapsed;
        const double out_bps = delta(kOutOctets) * 8 / elapsed;
        const int64_t speed = primary.SpeedMbps.value_or(0);
        // Either rejection drops only the rates; the raw counters in `rec` are still stored.
        if (backwards) {
          log.Debug("discarding rate sample: a counter went backwards (counter reset or wrap)",
                    {String("target", tgt.Hostname), Int("ifIndex", idx), String("if_name", primary.IfName)});
        } else if (!rateSampleValid(speed, in_bps, out_bps)) {
          log.Debug("discarding rate sample: exceeds link speed (counter discontinuity)",
                    {String("target", tgt.Hostname), Int("ifIndex", idx), String("if_name", primary.IfName),
                     String("in_bps", Num(in_bps)), String("out_bps", Num(out_bps)), Int("speed_mbps", speed)});
        } else {
          rec.InRateBps = in_bps;
          rec.OutRateBps = out_bps;
          rec.InPps = delta(kInUcast) / elapsed;
          rec.OutPps = delta(kOutUcast) / elapsed;
          bus::InterfaceTraffic t;
          t.IfIndex = idx;
          t.IfName = primary.IfName;
          t.InRateBps = in_bps;
          t.OutRateBps = out_bps;
          t.InPps = *rec.InPps;
          t.OutPps = *rec.OutPps;
          t.InErrors = rec.InErrors.value_or(0);
          t.OutErrors = rec.OutErrors.value_or(0);
          t.InErrorRate = delta(kInErrors) / elapsed;
          t.OutErrorRate = delta(kOutErrors) / elapsed;
          if (speed > 0) {
            // The busier direction decides, as a percentage of link speed. The cap is needed
            // because the validity check tolerates 5% over: 1.04e9 bps on a 1000 Mbps link would
            // give 104.
            const double util = std::min(std::max(in_bps, out_bps) / (static_cast<double>(speed) * 1e6) * 100, 100.0);
            rec.UtilizationPct = util;
            rec.SpeedMbps = static_cast<int>(speed);
            t.UtilizationPct = util;
            t.SpeedMbps = speed;
          }
          traffic.push_back(std::move(t));
        }
      }
    }
    // Replaced even when the rates were discarded, so a counter reset costs one interval: the next
    // run compares with the values after the reset.
    ts.prevStats[key] = snap;
    batch.push_back(rec);
    for (size_t g = 1; g < group.size(); ++g) {
      batch.push_back(rec);
      batch.back().InterfaceID = group[g]->ID;
    }
    out.answered++;
  }

  // 8-9. One batch and one bucket statement for the whole run.
  if (!batch.empty()) {
    // A failed write is logged and the run goes on to the buckets and the event, which use the
    // values in memory.
    if (auto s = st.UpsertLatestStatsBatch(ctx, batch); !s)
      log.Error("failed to upsert interface stats", {logging::Err(s.error()), String("device", tgt.RouterID)});
    std::vector<store::UtilizationSample> samples;
    for (const auto& r : batch) {
      // Leaves out rows with no utilization, such as those of a first run, a discarded rate or an
      // unknown speed, and also fully idle links.
      if (!r.UtilizationPct || *r.UtilizationPct <= 0) continue;
      store::UtilizationSample s{.InterfaceID = r.InterfaceID, .DeviceID = r.DeviceID, .Utilization = *r.UtilizationPct, .Opt = {}};
      if (r.InRateBps) s.Opt.InBps = static_cast<int64_t>(std::trunc(*r.InRateBps));
      if (r.OutRateBps) s.Opt.OutBps = static_cast<int64_t>(std::trunc(*r.OutRateBps));
      s.Opt.InErrors = r.InErrors;
      s.Opt.OutErrors = r.OutErrors;
      samples.push_back(std::move(s));
    }
    if (!samples.empty())
      if (auto s = st.UpsertUtilizationBuckets(ctx, samples); !s)
        log.Warn("failed to upsert utilization bucket", {logging::Err(s.error()), String("device", tgt.RouterID)});
  }

  // 10-11.
  ts.lastTraffic = traffic;
  if (!traffic.empty()) {
    bus::TrafficUpdateEvent ev;
    ev.Type = std::string(bus::kTrafficUpdateType);
    ev.Timestamp = now;
    ev.RouterID = tgt.RouterID;
    ev.DeviceID = tgt.DeviceID;
    ev.Interfaces = std::move(traffic);
    const std::string subject = bus::TrafficSubject(tgt.RouterID);
    if (auto s = bus::PublishJSON(mb, subject, ev); !s)
      log.Warn("failed to publish traffic event", {logging::Err(s.error()), String("subject", subject)});
  }
  // Counts each requested index, including donor ports and indexes that were skipped, unlike
  // `answered`, which counts only recorded ones.
  out.polled = static_cast<int>(indexes.size());
  out.collected = true;
  return out;
}

namespace {

// Holds references to the store and the bus, which must outlive it. Of the wrapped passes only
// L2Enrichment is ever called; their Discovery and Counters are replaced here.
class TrafficPasses final : public PollPasses {
 public:
  TrafficPasses(store::Store& st, bus::MessageBus& mb, logging::Logger log, std::shared_ptr<Clock> clock,
                std::unique_ptr<PollPasses> base, std::shared_ptr<TrafficAlerts> alerts,
                std::shared_ptr<ISISReader> isis)
      : st_(st), mb_(mb), log_(std::move(log)), clock_(std::move(clock)), base_(std::move(base)),
        alerts_(std::move(alerts)), isis_(std::move(isis)) {}

  PassResult Discovery(const Context& ctx, targetState& ts, snmp::client::SNMPClient& c) override {
    bool answered = false;
    const int n = discoverInterfaces(ctx, st_, log_, c, ts, nullptr, &answered, isis_.get());
    PassResult p;
    // A device that answered nothing found nothing, whatever the store holds.
    if (answered) {
      p.Interfaces = n;
      // Marks the device as having answered even when discovery returned no interfaces.
      p.Other = 1;
    }
    return p;
  }
  PassResult Counters(const Context& ctx, targetState& ts, snmp::client::SNMPClient& c) override {
    CounterResult r = collectCounters(ctx, st_, mb_, log_, c, ts, clock_ ? clock_->Now() : Now());
    // Runs after collectCounters because that call refreshes ts.lastTraffic. When nothing was
    // collected the check is skipped, as lastTraffic would still hold an earlier run's rates.
    if (alerts_ && r.collected) alerts_->checkTrafficAlerts(ctx, ts);
    PassResult p;
    // Every index polled counts, recorded or not: a boosted run that finds the octets
    // where the last one left them took its samples, and must not count as a failure
    // (that backed the target off for ten minutes and towards disabling).
    p.Samples = r.polled;
    p.NothingToPoll = !r.collected;
    return p;
  }
  void L2Enrichment(const Context& ctx, targetState& ts) override {
    if (base_) base_->L2Enrichment(ctx, ts);
  }

 private:
  store::Store& st_;
  bus::MessageBus& mb_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<PollPasses> base_;
  std::shared_ptr<TrafficAlerts> alerts_;
  std::shared_ptr<ISISReader> isis_;
};

}  // namespace

// Takes ownership of `base`. A null `base` makes layer-2 enrichment do nothing, null `alerts`
// skips the alert check, and a null `clock` falls back to Now().
std::unique_ptr<PollPasses> NewTrafficPasses(store::Store& st, bus::MessageBus& mb, logging::Logger log,
                                             std::shared_ptr<Clock> clock, std::unique_ptr<PollPasses> base,
                                             std::shared_ptr<TrafficAlerts> alerts,
                                             std::shared_ptr<ISISReader> isis) {
  return std::make_unique<TrafficPasses>(st, mb, std::move(log), std::move(clock), std::move(base),
                                         std::move(alerts), std::move(isis));
}

}  // namespace lantix::snmppoller
