// The layer-2 run of one target: neighbour walks, filters, store writes, the stale
// sweep, the diff event and the resolution of rows to known devices.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/snmp/oid.h"
#include "internal/snmp/parallel.h"
#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;

namespace {

// The ifName and ifDescr columns of IF-MIB, walked here only when the target has no cached
// interface names.
constexpr std::string_view kIfName = ".1.3.6.1.2.1.31.1.1.1.1";
constexpr std::string_view kIfDescr = ".1.3.6.1.2.1.2.2.1.2";
// Rows written by this run carry the database's time; anything older than this before
// the database's now was not seen again.
constexpr std::chrono::seconds kStaleMargin{60};

// Works byte by byte. The cast to unsigned char matters because std::tolower is undefined for a
// negative char, which a byte above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
// Case-sensitive: callers lower the text first and pass lower-case words.
bool Has(const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; }

// Iterating as unsigned char lets bytes from 0x80 up compare as positive numbers. Tab, line feed
// and carriage return are allowed, since ordinary descriptions may hold them.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c >= 0x7F && c <= 0x9F) return true;
  }
  return false;
}

}  // namespace

// Takes either a platform or a software version, since the telling words may stand in one and not
// in the other. An empty text says nothing and does not count as an access point.
bool isWirelessAP(std::string_view text) {
  if (text.empty()) return false;
  const std::string t = Lower(text);
  if (Has(t, "air-") || Has(t, "aironet")) return true;
  // The model prefix alone does not decide; "ap" or "wifi" must occur somewhere in the same text.
  if (Has(t, "c91") && (Has(t, "ap") || Has(t, "wifi"))) return true;
  for (std::string_view w : {"aruba ap", "arubaos", "meraki mr", "meraki go"})
    if (Has(t, w)) return true;
  // These names also cover switches, so a text without "ap" in it is not taken for an access
  // point.
  if ((Has(t, "unifi") || Has(t, "ruckus")) && Has(t, "ap")) return true;
  return Has(t, "ap software") || Has(t, "-k9w8");
}

// Known name patterns are tested first and count whatever else the neighbour reports. Only then
// does a router capability, a system name or a platform clear it, and what remains is judged by
// its port description.
bool isEndpointDevice(const snmp::L2NeighborResult& r) {
  const std::string chassis = Upper(r.RemoteChassisID), name = Upper(r.RemoteSysName);
  if (chassis.starts_with("AVX") || chassis.starts_with("AVB")) return true;
  for (std::string_view p : {"AVX", "AVB", "AVC", "AVT"})
    if (name.starts_with(p)) return true;
  // Both parts are needed: a neighbour with this port ID that also gives a system name goes on to
  // the later tests.
  if (r.RemotePortID == "LAN Port" && r.RemoteSysName.empty()) return true;
  if ((r.RemoteCapabilities & snmp::kCapRouter) || !r.RemoteSysName.empty() || !r.RemotePlatform.empty())
    return false;
  // Anonymous: a port description that is too short, or binary, names no switch port.
  return r.RemotePortDescr.size() <= 2 || HasControlChar(r.RemotePortDescr);
}

// The port description prefixes are matched in their exact case, the software and platform texts
// in lower case. One match in any of the three fields is enough.
bool isNonNetworkInfra(const snmp::L2NeighborResult& r) {
  if (r.RemotePortDescr.starts_with("U: ") || r.RemotePortDescr.starts_with("S: ")) return true;
  const std::string sw = Lower(r.SoftwareVersion);
  if (Has(sw, "nutanix") || Has(sw, "esxi") || Has(sw, "hyperv")) return true;
  const std::string pl = Lower(r.RemotePlatform);
  if (pl.empty()) return false;
  // Most of these must start the platform text, but "mds " may stand anywhere and needs its
  // trailing space.
  return pl.starts_with("ucs-fi-") || pl.starts_with("ds-c") || Has(pl, "mds ") || pl.starts_with("gxv") ||
         pl.starts_with("gxp") || pl.starts_with("grp");
}

// The capability bits decide first: a bridge or router bit is required and a telephone bit rules
// the neighbour out, even for a phone that bridges a PC behind it. With bridge alone (4) or bridge
// and router (20) the neighbour goes on to the text filters, and a match in any of those drops it.
bool keepL2Neighbor(const snmp::L2NeighborResult& r) {
  const int64_t caps = r.RemoteCapabilities;
  if (caps == 0 || !(caps & (snmp::kCapBridge | snmp::kCapRouter)) || (caps & snmp::kCapTelephone)) return false;
  if (isWirelessAP(r.RemotePlatform) || isWirelessAP(r.SoftwareVersion)) return false;
  return !isEndpointDevice(r) && !isNonNetworkInfra(r);
}

bool Poller::isL2EnrichmentEnabled(const Context&, const std::string& device_id) {
  // An EIGRP recorder builds its adjacencies from these neighbour rows (EIGRP has no
  // database to read them from), so its network runs whatever its own switch says.
  if (!eigrpRecordersFor(device_id).first.empty()) return true;
  // The network's own switch decides when the network is cached; with no cached network the run
  // goes ahead.
  auto net = cachedNetwork(device_id);
  if (net) return net->L2EnrichmentEnabled;
  return true;
}

void Poller::pollL2Enrichment(const Context& ctx, targetState& st) {
  const store::SNMPTarget rec = st.target;
  if (rec.DeviceID.empty() || !isL2EnrichmentEnabled(ctx, rec.DeviceID)) return;
  const auto net = cachedNetwork(rec.DeviceID);
  // The network is optional here, so the session factory gets a null pointer when none is cached.
  auto session = opts_.sessions(rec, net ? &*net : nullptr);
  if (!session) {
    log_.Warn("L2 enrichment: failed to create client", {logging::Err(session.error()), String("target", rec.Hostname)});
    return;
  }
  if (auto c = (*session)->Connect(ctx); !c) {
    log_.Warn("L2 enrichment: connect failed", {logging::Err(c.error()), String("target", rec.Hostname)});
    return;
  }
  // The client is reached through the session, which this function holds until it returns.
  auto& client = (*session)->Client();

  snmp::IfNameMap names, descrs;
  const snmp::IfNameMap* descr_ptr = nullptr;
  // With cached names but no cached descriptions, the pointer stays null and discovery runs on
  // names alone; the descriptions are not walked separately.
  if (!st.cachedIfNames.empty()) {
    names = st.cachedIfNames;
    if (!st.cachedIfDescrs.empty()) descr_ptr = &st.cachedIfDescrs;
  } else {
    // The tasks fill the two local maps through pointers, so both must outlive the walk. Its
    // result is dropped: a failure leaves the maps with what arrived, and discovery still runs.
    std::vector<snmp::walkTask> tasks{{std::string(kIfName), snmp::walkStringTableFunc(std::string(kIfName), &names)},
                                      {std::string(kIfDescr), snmp::walkStringTableFunc(std::string(kIfDescr), &descrs)}};
    (void)snmp::doParallelWalk(ctx, client, tasks);
    descr_ptr = &descrs;
  }
  snmp::collectLocalChassisID(ctx, client, store_, rec, log_);
  // Discovery logs its own failures and returns nothing, so the status update after it runs
  // whether or not any neighbour was stored.
  discoverL2Neighbors(ctx, client, st, names, descr_ptr);
  (void)store_.UpdateSNMPTargetStatus(ctx, rec.ID, true, "", -1);
  log_.Debug("L2 enrichment complete", {String("target", rec.Hostname)});
}

void Poller::discoverL2Neighbors(const Context& ctx, snmp::client::SNMPClient& c, targetState& st,
                                 const snmp::IfNameMap& if_names, const snmp::IfNameMap* if_descrs) {
  const std::string& dev = st.target.DeviceID;
  const std::string& host = st.target.Hostname;
  // An unresolved network does not stop the run: the rows are stored without a network and
  // publishL2Diff sends nothing.
  std::string network_id;
  if (auto n = store_.GetNetworkIDForDevice(ctx, dev); n) {
    network_id = *n;
  } else {
    log_.Warn("L2 discovery: failed to resolve network_id", {logging::Err(n.error()), String("target", host)});
  }
  const auto lags = st.cachedLagByIfIndex ? *st.cachedLagByIfIndex : snmp::WalkIfStack(ctx, c, if_names);
  auto lldp = snmp::WalkLLDP(ctx, c, if_names, if_descrs);
  std::vector<snmp::L2NeighborResult> cdp;
  // CDP is walked only if the stored vendor contains "cisco" in any case. If the device cannot be
  // read, the list stays empty and the merge has LLDP alone to work with.
  if (auto d = store_.GetDevice(ctx, dev); d && Has(Lower(d->Vendor), "cisco")) cdp = snmp::WalkCDP(ctx, c, &if_names);
  auto merged = snmp::mergeCDPIntoLLDP(std::move(lldp), cdp);
  // A device that reports nothing at all keeps its rows: it may just have stopped
  // answering these tables.
  if (merged.empty()) return;

  // This list can end up empty although the device answered, when the filter drops every
  // neighbour. The run still goes on then, so older rows are swept and earlier neighbours are
  // reported as removed.
  std::vector<store::L2Neighbor> rows;
  for (auto& r : merged) {
    // An index of 0 or less means the local interface is unknown, so no aggregate is looked up,
    // and the stored row's index stays unset for the same reason.
    if (r.LocalIfIndex > 0) {
      auto it = lags.find(r.LocalIfIndex);
      r.LagIfName = it == lags.end() ? "" : it->second;
    }
    // Filtering comes after the merge, so a platform or software version learned from CDP can drop
    // a neighbour whose LLDP data alone would pass.
    if (!keepL2Neighbor(r)) continue;
    store::L2Neighbor n;
    n.LocalDeviceID = dev;
    if (r.LocalIfIndex > 0) n.LocalIfIndex = r.LocalIfIndex;
    n.LocalPortName = r.LocalPortName;
    n.RemoteChassisID = r.RemoteChassisID;
    n.RemotePortID = r.RemotePortID;
    n.RemotePortDescr = r.RemotePortDescr;
    n.RemoteSysName = r.RemoteSysName;
    n.RemoteMgmtIP = r.RemoteMgmtIP;
    n.RemoteCapabilities = r.RemoteCapabilities;
    n.RemotePlatform = r.RemotePlatform;
    n.RemoteSoftwareVersion = r.SoftwareVersion;
    if (r.NativeVLAN > 0) n.RemoteNativeVLAN = r.NativeVLAN;
    n.LagIfName = r.LagIfName;
    n.Protocol = r.Protocol;
    if (!network_id.empty()) n.NetworkID = network_id;
    rows.push_back(std::move(n));
  }
  if (auto s = store_.UpsertL2Neighbors(ctx, rows); !s) {
    log_.Warn("failed to upsert L2 neighbors",
              {logging::Err(s.error()), Int("count", static_cast<int64_t>(rows.size())), String("target", host)});
    // Returning here protects the stored rows: they were not refreshed, and the sweep below could
    // delete them as stale. The previous key set also stays as it was, so the next successful run
    // reports the changes.
    return;
  }
  // The rows' last sighting is the database's clock, so the cut-off must be too: a
  // poller whose clock runs ahead would otherwise sweep the rows it has just written.
  if (auto now = store_.DatabaseTime(ctx); !now) {
    // Without the database's time only the sweep is skipped; the diff and the resolution still
    // follow.
    log_.Warn("L2 stale neighbor cleanup failed", {logging::Err(now.error()), String("target", host)});
  } else if (auto del = store_.DeleteStaleL2NeighborsByDevice(ctx, dev, *now - kStaleMargin); !del) {
    log_.Warn("L2 stale neighbor cleanup failed", {logging::Err(del.error()), String("target", host)});
  } else if (*del > 0) {
    log_.Info("stale L2 neighbors removed", {Int("deleted", *del), String("target", host)});
  }
  // The diff compares the neighbours kept in this run with those of the last one and does not read
  // the table, so the result of the sweep does not affect it.
  publishL2Diff(st, rows, network_id);
  if (auto r = store_.ResolveL2NeighborsByDevice(ctx, dev); !r) {
    log_.Warn("L2 neighbor resolution failed", {logging::Err(r.error()), String("target", host)});
  } else if (*r > 0) {
    log_.Info("L2 neighbors resolved to devices", {Int("resolved", *r), String("target", host)});
  }
  log_.Debug("L2 neighbor enrichment complete", {Int("count", static_cast<int64_t>(rows.size())), String("target", host)});
}

// Builds the map key and keeps the lengths of its first two parts, so l2KeyFrom can cut it apart
// even if a part contains "|". Port "eth0", chassis "aa:bb" and port ID "eth1" give
// "eth0|aa:bb|eth1" with lengths 4 and 5. System name and protocol stay outside the key, so a
// change in either alone is no added or removed neighbour.
std::pair<std::string, l2PrevNeighbor> l2KeyOf(const l2NeighborKey& k) {
  l2PrevNeighbor e;
  e.portLen = static_cast<uint32_t>(k.LocalPortName.size());
  e.chassisLen = static_cast<uint32_t>(k.RemoteChassisID.size());
  e.RemoteSysName = k.RemoteSysName;
  // The protocol is stored as its position in l2Protocols; one that is not listed leaves the field
  // at its default.
  for (uint8_t i = 0; i < std::size(l2Protocols); ++i)
    if (k.Protocol == l2Protocols[i]) e.protocol = i;
  return {k.LocalPortName + "|" + k.RemoteChassisID + "|" + k.RemotePortID, std::move(e)};
}

// The inverse of l2KeyOf; the entry must be the one stored under this key, or the lengths cut in
// the wrong places.
l2NeighborKey l2KeyFrom(const std::string& key, const l2PrevNeighbor& e) {
  l2NeighborKey k;
  k.LocalPortName = key.substr(0, e.portLen);
  k.RemoteChassisID = key.substr(e.portLen + 1, e.chassisLen);
  // The 2 counts both separators: lengths 4 and 5 put the port ID at offset 11. The minimum keeps
  // the offset inside the key, since substr throws beyond the end; an offset equal to the size
  // gives an empty port ID.
  k.RemotePortID = key.substr(std::min(key.size(), static_cast<size_t>(e.portLen) + e.chassisLen + 2));
  k.RemoteSysName = e.RemoteSysName;
  k.Protocol = std::string(l2Protocols[e.protocol]);
  return k;
}

void Poller::publishL2Diff(targetState& st, const std::vector<store::L2Neighbor>& rows, const std::string& network_id) {
  // The subject is built from the network ID. Leaving before the key set is replaced keeps the old
  // baseline for a later run that does have a network.
  if (network_id.empty()) return;
  l2PrevKeys cur;
  for (const auto& r : rows) {
    auto [key, e] = l2KeyOf(l2NeighborKey{r.LocalPortName, r.RemoteChassisID, r.RemotePortID, r.RemoteSysName,
                                          r.Protocol});
    // If two rows share a key, the later one wins.
    cur[std::move(key)] = std::move(e);
  }
  // The new set takes over before anything is sent, so a failed publish is logged but not
  // repeated: the next run compares with this one.
  auto prev = std::move(st.prevL2Keys);
  st.prevL2Keys = std::move(cur);
  // The first run only sets the baseline, otherwise every neighbour would be announced as added.
  // An empty earlier set is different: it exists, so the next neighbour does count as added.
  if (!prev) return;
  const auto& now = *st.prevL2Keys;
  auto change = [](const char* action, const l2NeighborKey& k) {
    return bus::L2NeighborChange{.Action = action, .LocalPortName = k.LocalPortName,
                                 .RemoteChassisID = k.RemoteChassisID, .RemoteSysName = k.RemoteSysName,
                                 .RemotePortID = k.RemotePortID, .Protocol = k.Protocol};
  };
  bus::L2DiffEvent ev{.Type = std::string(bus::kL2DiffType), .DeviceID = st.target.DeviceID,
                      .Hostname = st.target.Hostname, .NetworkID = network_id, .Timestamp = clock_->Now(), .Changes = {}};
  // With A and B before and B and C now, this loop adds C and the next one removes A. The removed
  // neighbour's fields come from the earlier set, since the current rows no longer hold them.
  for (const auto& [k, v] : now)
    if (!prev->contains(k)) ev.Changes.push_back(change("added", l2KeyFrom(k, v)));
  for (const auto& [k, v] : *prev)
    if (!now.contains(k)) ev.Changes.push_back(change("removed", l2KeyFrom(k, v)));
  if (ev.Changes.empty()) return;
  const auto n = static_cast<int64_t>(ev.Changes.size());
  if (auto s = bus::PublishJSON(mb_, bus::L2DiffSubject(network_id), ev); !s) {
    log_.Warn("failed to publish L2 diff event", {logging::Err(s.error()), String("target", st.target.Hostname),
                                                  Int("changes", n)});
  } else {
    log_.Info("published L2 diff event", {String("target", st.target.Hostname), Int("changes", n)});
  }
}

}  // namespace lantix::snmppoller
