/*
 * Ties what a device reports about OSPF, IS-IS and BGP to interface rows in the store. The timer
 * functions update existing rows, matched by address for OSPFv2 and by ifIndex for OSPFv3, while
 * the IS-IS and BGP functions build rows from the shared discovery tables. The OSPFv3 correction
 * works in stages that build on each other: ifIndexes are corrected from the neighbour table, then
 * by designated router, then lacking rows are created, and finally orphans are removed. The choice
 * of ifIndexes and of rows to create sits in functions that touch neither store nor device. Areas
 * that gained rows are handed back so that their links can be bound in a later call.
 */
#include "internal/snmppoller/poller_enrich.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/parallel.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;

namespace {

// The OSPFv2 columns are indexed by interface address and the OSPFv3 ones by ifIndex and instance,
// so each group needs its own index parser and its own way of finding the stored row.
constexpr std::string_view kOspfIfHello = ".1.3.6.1.2.1.14.7.1.9";
constexpr std::string_view kOspfIfDead = ".1.3.6.1.2.1.14.7.1.10";
constexpr std::string_view kOspfIfAuth = ".1.3.6.1.2.1.14.7.1.20";
constexpr std::string_view kOspfIfType = ".1.3.6.1.2.1.14.7.1.4";
constexpr std::string_view kOspfv3IfHello = ".1.3.6.1.2.1.191.1.7.1.9";
constexpr std::string_view kOspfv3IfDead = ".1.3.6.1.2.1.191.1.7.1.10";
constexpr std::string_view kOspfv3IfType = ".1.3.6.1.2.1.191.1.7.1.4";
constexpr std::string_view kOspfv3IfDR = ".1.3.6.1.2.1.191.1.7.1.13";
constexpr std::string_view kOspfv3IfArea = ".1.3.6.1.2.1.191.1.7.1.3";
constexpr std::string_view kOspfv3NbrState = ".1.3.6.1.2.1.191.1.9.1.8";

// The netmask of a /127, written out in full.
constexpr std::string_view kV6Mask127 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe";

// Goes by the absence of a colon alone and does not check the syntax. An empty address is not
// IPv4, so rows without an address are handled along with the IPv6 ones where this is negated.
bool IsIPv4(std::string_view a) { return !a.empty() && a.find(':') == std::string_view::npos; }

// Returns a copy, and nullopt for a missing key, so callers can tell an absent entry from a stored
// 0 or empty text.
template <class M, class K>
std::optional<typename M::mapped_type> Lookup(const M& m, const K& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The device's OSPFv3 memberships: area UUIDs, and labels to UUIDs.
Result<std::vector<store::DeviceAreaMembership>> V3Memberships(const Context& ctx, store::Store& st,
                                                               const std::string& dev) {
  auto m = st.ListMembershipsByDevice(ctx, dev);
  // The error is passed on so that a caller can tell a failed listing from a device with no OSPFv3
  // area.
  if (!m) return m;
  std::vector<store::DeviceAreaMembership> out;
  for (auto& x : *m)
    if (x.Protocol == "ospfv3") out.push_back(std::move(x));
  return out;
}

// A failed listing gives an empty map. The create step then resolves no area and creates nothing,
// instead of writing rows without one.
std::map<std::string, std::string> LabelToUUID(const Context& ctx, store::Store& st, const std::string& dev) {
  std::map<std::string, std::string> out;
  if (auto m = V3Memberships(ctx, st, dev))
    for (const auto& x : *m)
      if (!x.AreaLabel.empty()) out[x.AreaLabel] = x.AreaID;
  return out;
}

// Rows without an ifIndex are left out, because they cannot stand for an interface the device
// reports by number.
std::set<v3DevAreaIdx> ExistingPairs(const std::vector<store::Interface>& ifaces) {
  std::set<v3DevAreaIdx> out;
  for (const auto& i : ifaces)
    if (i.IfIndex) out.insert({i.AreaID, *i.IfIndex});
  return out;
}

}  // namespace

// Missing entries give empty text, so callers need no check of their own before passing the result
// on.
std::string discoveryTables::text(const std::map<int, std::string>& m, int idx) const {
  auto it = m.find(idx);
  return it == m.end() ? std::string() : it->second;
}
int64_t discoveryTables::number(const std::map<int, int64_t>& m, int idx) const {
  auto it = m.find(idx);
  return it == m.end() ? 0 : it->second;
}
// Callers that update a row by ifIndex mostly test this for empty first, so that an ifIndex absent
// from the ifName column does not blank the stored columns.
std::string discoveryTables::name(int idx) const { return snmp::AbbreviateInterfaceName(text(ifName, idx)); }
// The row is addressed by device and ifIndex, not by its ID, so the ifIndex has to be in the store
// before this is called. Columns the device did not report are written as empty text or 0.
Status discoveryTables::updateSNMP(const Context& ctx, store::Store& st, const std::string& device_id,
                                   int idx) const {
  return st.UpdateInterfaceSNMP(ctx, device_id, idx, name(idx), text(ifDescr, idx), text(ifAlias, idx),
                                number(ifSpeed, idx), static_cast<int>(number(ifMtu, idx)));
}

// Returns 0 for "no index", which works because ifIndex values start at 1. With column ".1.2", the
// name ".1.2.7" gives 7, while ".1.2.7.1" and ".1.20.7" give 0.
int extractIfIndex(std::string_view name, std::string_view column) {
  if (name.size() <= column.size() + 1 || !name.starts_with(column) || name[column.size()] != '.') return 0;
  const std::string_view rest = name.substr(column.size() + 1);
  int v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return v;
}

// A device that does not report the column counts as "none", whereas a number outside the list
// gives empty text.
std::string ospfAuthTypeText(std::optional<int64_t> v) {
  if (!v || *v == 0) return "none";
  if (*v == 1) return "simple";
  if (*v == 2) return "md5";
  return "";
}

// Used for both OSPF versions. An absent or unlisted value gives empty text.
std::string ospfNetworkTypeText(std::optional<int64_t> v) {
  if (!v) return "";
  switch (*v) {
    case 1: return "broadcast";
    case 2: return "nbma";
    case 3: return "p2p";
    case 4:
    case 5: return "p2mp";
    default: return "";
  }
}

// The hello column decides: without it nothing is written, and a row whose address has no hello
// entry is skipped. The other three columns are optional. Returns the number of rows updated.
int enrichOSPFv2Timers(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, const store::SNMPTarget& /*t*/,
                       const std::vector<store::Interface>& work) {
  std::map<std::string, int64_t> hello, dead, auth, type;
  // Each task fills a map of its own through a reference, so the maps must outlive the parallel
  // walk.
  auto col = [](std::string_view oid, std::map<std::string, int64_t>& out) {
    return snmp::walkTask{std::string(oid), [oid, &out](const snmp::client::Varbind& vb) -> Status {
                            std::string addr;
                            int addressless = 0;
                            if (snmp::extractIfIndex4(vb.Name, oid, addr, addressless))
                              out[addr] = snmp::snmpInt(vb.Val);
                            return Ok();
                          }};
  };
  (void)snmp::doParallelWalk(ctx, c,
                             {col(kOspfIfHello, hello), col(kOspfIfDead, dead), col(kOspfIfAuth, auth),
                              col(kOspfIfType, type)});
  if (hello.empty()) return 0;
  int n = 0;
  for (const auto& i : work) {
    // Rows with an IPv6 address are left to the OSPFv3 pass.
    if (i.IPAddress.find(':') != std::string::npos) continue;
    auto h = Lookup(hello, i.IPAddress);
    if (!h) continue;
    // Stays unset when the device gave no dead interval, so that a missing value is not mistaken
    // for 0.
    std::optional<int> d;
    if (auto x = Lookup(dead, i.IPAddress)) d = static_cast<int>(*x);
    if (auto s = st.UpdateInterfaceOSPFTimers(ctx, i.ID, static_cast<int>(*h), d,
                                              ospfAuthTypeText(Lookup(auth, i.IPAddress)),
                                              ospfNetworkTypeText(Lookup(type, i.IPAddress)));
        !s) {
      log.Warn("failed to update OSPF timers", {logging::Err(s.error()), String("ip", i.IPAddress)});
      continue;
    }
    ++n;
  }
  return n;
}

// Works like the OSPFv2 pass but finds rows by ifIndex, since the OSPFv3 table has no address in
// its index. No authentication column is read, hence the fixed "none".
int enrichOSPFv3Timers(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, const store::SNMPTarget& /*t*/,
                       const std::vector<store::Interface>& work) {
  std::map<int, int64_t> hello, dead, type;
  auto col = [](std::string_view oid, std::map<int, int64_t>& out) {
    return snmp::walkTask{std::string(oid), [oid, &out](const snmp::client::Varbind& vb) -> Status {
                            int idx = 0, instance = 0;
                            // The instance is dropped from the key, leaving one entry per ifIndex.
                            if (snmp::extractV3IfIndex(vb.Name, oid, idx, instance)) out[idx] = snmp::snmpInt(vb.Val);
                            return Ok();
                          }};
  };
  (void)snmp::doParallelWalk(ctx, c, {col(kOspfv3IfHello, hello), col(kOspfv3IfDead, dead), col(kOspfv3IfType, type)});
  if (hello.empty()) return 0;
  int n = 0;
  for (const auto& i : work) {
    // An IPv4 address marks a row of the OSPFv2 pass, which would otherwise have its timers
    // overwritten when both protocols run on one interface. Rows with an IPv6 address or none go
    // on if they have an ifIndex.
    if (IsIPv4(i.IPAddress) || !i.IfIndex || *i.IfIndex == 0) continue;
    const int idx = *i.IfIndex;
    auto h = Lookup(hello, idx);
    if (!h) continue;
    std::optional<int> d;
    if (auto x = Lookup(dead, idx)) d = static_cast<int>(*x);
    if (auto s = st.UpdateInterfaceOSPFTimers(ctx, i.ID, static_cast<int>(*h), d, "none",
                                              ospfNetworkTypeText(Lookup(type, idx)));
        !s) {
      log.Warn("failed to update OSPFv3 timers", {logging::Err(s.error()), Int("if_index", idx)});
      continue;
    }
    ++n;
  }
  return n;
}

std::string firstIP(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs)
    if (IsIPv4(a)) return a;
  for (const auto& a : addrs)
    if (!a.empty()) return a;
  return "";
}

// Returns whether the adjacency counts for level 1 and for level 2. 1 and 2 stand for one level
// and 3 for both. A usage out of range falls back to the neighbour type, and then to both: usage 0
// with neighbour type 2 gives false, true.
std::pair<bool, bool> isisAdjacencyLevels(const ISISAdjacency& a) {
  int use = a.RawUsage;
  if (use < 1 || use > 3) use = a.RawNeighType >= 1 && a.RawNeighType <= 3 ? a.RawNeighType : 3;
  return {use != 2, use != 1};
}

// Builds one row per area for each usable adjacency. Nothing happens unless there is a reader, the
// device has a system ID and it belongs to a level-1 or level-2 area. These checks come before the
// SNMP queries, so other devices are not asked.
int enrichISISInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                         snmp::client::SNMPClient& c, targetState& ts, ISISReader* reader,
                         const discoveryTables& t) {
  const auto& tgt = ts.target;
  if (tgt.DeviceID.empty() || !reader) return 0;
  auto device = st.GetDevice(ctx, tgt.DeviceID);
  if (!device || device->SystemID.empty()) return 0;
  auto members = st.ListMembershipsByDevice(ctx, tgt.DeviceID);
  if (!members) return 0;
  std::map<std::string, std::string> levels;  // "level-1"/"level-2" -> area UUID
  for (const auto& m : *members)
    if (m.Protocol == "isis" && (m.AreaType == "level-1" || m.AreaType == "level-2")) levels[m.AreaType] = m.AreaID;
  if (levels.empty()) return 0;

  // The flag is set before the probe, so a device without the MIB is probed once for this target
  // state. Later passes end at the isisOIS check below.
  if (!ts.isisProbed) {
    ts.isisProbed = true;
    auto base = reader->probeISISMIB(ctx, c, log);
    if (!base) {
      log.Debug("IS-IS MIB not available — skipping circuit walk", {String("target", tgt.Hostname)});
      return 0;
    }
    ts.isisOIS = *base;
  }
  if (!ts.isisOIS) return 0;
  const auto circuits = reader->discoverISISCircuits(ctx, c, *ts.isisOIS, log);
  const auto adjacencies = reader->discoverISISAdjacencies(ctx, c, *ts.isisOIS, log);
  // Points into circuits, which must stay unchanged while the adjacencies are read.
  std::map<int, const ISISCircuit*> by_index;
  for (const auto& k : circuits) by_index[k.Index] = &k;

  int n = 0;
  for (const auto& a : adjacencies) {
    if (a.RawState != 3 || a.NeighborSysID.empty()) continue;
    auto ci = by_index.find(a.CircuitIndex);
    // An adjacency is useful only if its circuit leads to an ifIndex, because the row is stored
    // under it.
    if (ci == by_index.end() || ci->second->IfIndex == 0) continue;
    const ISISCircuit& circuit = *ci->second;
    std::vector<std::string> areas;
    const auto [on_l1, on_l2] = isisAdjacencyLevels(a);
    if (on_l1)
      if (auto l1 = Lookup(levels, std::string("level-1"))) areas.push_back(*l1);
    if (on_l2)
      if (auto l2 = Lookup(levels, std::string("level-2"))) areas.push_back(*l2);
    // The adjacency runs on a level for which the device has no stored area, so there is no place
    // to put a row.
    if (areas.empty()) continue;
    std::string peer;
    // The router ID of a known device is the preferred peer ID. Otherwise an address of the
    // neighbour stands in, and an adjacency with neither is skipped.
    if (auto d = st.GetDeviceBySystemID(ctx, a.NeighborSysID); d && !d->RouterID.empty()) peer = d->RouterID;
    if (peer.empty()) peer = firstIP(a.IPAddresses);
    if (peer.empty()) continue;
    const int idx = circuit.IfIndex;
    const std::string v4 = t.text(t.v4ByIndex, idx);
    const std::string v6 = t.text(t.v6ByIndex, idx);
    // An adjacency on both levels gives two rows with the same ifIndex and peer that differ in
    // their area.
    for (const auto& area : areas) {
      store::Interface i;
      i.DeviceID = tgt.DeviceID;
      i.AreaID = area;
      i.IPAddress = v4;
      if (!v4.empty())
        if (auto m = Lookup(t.netmask, v4)) i.Mask = *m;
      i.IPv6Address = v6;
      // Remains unset if the prefix table had no entry for this address.
      if (!v6.empty()) i.IPv6PrefixLen = Lookup(t.prefix, v6);
      i.PeerID = peer;
      i.PeerSystemID = a.NeighborSysID;
      i.LinkType = circuit.Type == "broadcast" ? "transit" : "point-to-point";
      i.IfIndex = idx;
      i.Source = "isis";
      // A row that could not be written is not counted, and this matters for the cleanup below,
      // which depends on the count.
      if (auto s = st.UpsertInterfaceByIfIndex(ctx, i); !s) {
        log.Warn("failed to upsert IS-IS interface", {logging::Err(s.error()), String("target", tgt.Hostname),
                                                      String("neighbor", a.NeighborSysID), Int("ifindex", idx)});
        continue;
      }
      if (!t.name(idx).empty())
        if (auto s = t.updateSNMP(ctx, st, tgt.DeviceID, idx); !s)
          log.Warn("failed to enrich IS-IS interface", {logging::Err(s.error()), Int("if_index", idx)});
      ++n;
    }
  }
  // Cleanup runs only after at least one row was written. A pass in which the walks returned
  // nothing therefore does not delete the stored rows.
  if (n > 0) {
    // Both levels can map to the same area, and the set keeps it from being cleaned twice.
    std::set<std::string> distinct;
    for (const auto& [lvl, area] : levels) distinct.insert(area);
    for (const auto& area : distinct)
      if (auto r = st.DeleteStaleISISInterfaces(ctx, tgt.DeviceID, area); !r)
        log.Warn("failed to clean up stale IS-IS interfaces", {logging::Err(r.error()), String("area", area)});
  }
  return n;
}

// Writes a row for each local session address the store lists. The address table supplies the
// ifIndex, and an address it does not know still gets a row, just without interface details.
int discoverBGPInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                          const store::SNMPTarget& tgt, const discoveryTables& t) {
  auto ips = st.ListBGPPeerLocalIPs(ctx, tgt.DeviceID);
  if (!ips) {
    log.Debug("failed to list BGP peer local IPs", {logging::Err(ips.error()), String("target", tgt.Hostname)});
    return 0;
  }
  int n = 0;
  for (const auto& ip : *ips) {
    store::Interface i;
    i.DeviceID = tgt.DeviceID;
    i.IPAddress = ip;
    i.Source = "bgp";
    i.LinkType = "bgp";
    const auto idx = Lookup(t.addrIndex, ip);
    if (idx) {
      i.IfIndex = *idx;
      i.IfName = t.name(*idx);
      i.IfDescr = t.text(t.ifDescr, *idx);
      i.IfAlias = t.text(t.ifAlias, *idx);
      // 0 means the device did not report a speed, so the field is left unset; the MTU below is
      // treated the same way.
      if (const int64_t sp = t.number(t.ifSpeed, *idx); sp > 0) i.SpeedMbps = sp;
      if (const int64_t mtu = t.number(t.ifMtu, *idx); mtu > 0) i.IfMtu = static_cast<int>(mtu);
    }
    if (auto m = Lookup(t.netmask, ip)) i.Mask = *m;
    if (auto s = st.UpsertBGPInterface(ctx, i); !s) {
      log.Debug("failed to upsert BGP interface",
                {logging::Err(s.error()), String("ip", ip), String("target", tgt.Hostname)});
      continue;
    }
    // Comes after the upsert because the columns are written by ifIndex, which needs the row to
    // exist. A failure here does not undo or discount the row.
    if (idx)
      if (auto s = t.updateSNMP(ctx, st, tgt.DeviceID, *idx); !s)
        log.Debug("failed to update BGP interface SNMP metadata",
                  {logging::Err(s.error()), Int("if_index", *idx), String("target", tgt.Hostname)});
    ++n;
  }
  if (n > 0) log.Info("created BGP interface rows", {String("target", tgt.Hostname), Int("bgp_interfaces", n)});
  return n;
}

// ---- OSPFv3 corrections.

std::vector<v3TransitIface> v3TransitInput(const std::vector<store::Interface>& work,
                                           const std::set<std::string>& areas,
                                           const std::map<std::string, std::vector<int>>& dr_map,
                                           const std::function<std::string(const std::string&)>& area_label) {
  std::vector<v3TransitIface> out;
  for (const auto& i : work) {
    // The area test keeps out transit rows of other protocols that name the same router as peer.
    // The dr_map test is a precondition of assignV3TransitIfIndexes, which looks up every peer
    // with at().
    if (i.LinkType != "transit" || i.PeerID.empty() || !i.IfIndex || !areas.contains(i.AreaID) ||
        !dr_map.contains(i.PeerID))
      continue;
    out.push_back({i.ID, i.PeerID, area_label(i.AreaID), *i.IfIndex});
  }
  return out;
}

// First, rows whose ifIndex already fits keep it; then the others take the lowest free one. Say
// router X is designated on ifIndexes 5 and 7, with row a on 7 and row b on 100: a keeps 7 and b
// moves to 5. The result holds the moves alone, and a row that finds nothing free is absent from
// it and keeps its ifIndex. Every PeerID must be a key of dr_map.
std::map<std::string, int> assignV3TransitIfIndexes(const std::vector<v3TransitIface>& list,
                                                    const std::map<std::string, std::vector<int>>& dr_map,
                                                    const std::map<int, std::string>& area_by_index) {
  std::vector<v3TransitIface> sorted = list;
  // A fixed order makes the assignment the same on each pass, whatever order the store lists the
  // rows in.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  auto compatible = [&](const v3TransitIface& i, int idx) {
    const auto area = Lookup(area_by_index, idx).value_or("");
    // An unknown area on either side does not stand in the way; only two known and different areas
    // do.
    return i.AreaDotted.empty() || area.empty() || area == i.AreaDotted;
  };
  std::set<int> claimed;
  std::set<std::string> kept;
  // This round has to finish before any row is moved, or a moving row could take an ifIndex that a
  // later row holds rightly.
  for (const auto& i : sorted) {
    const auto& l = dr_map.at(i.PeerID);
    if (std::find(l.begin(), l.end(), i.CurIfIndex) != l.end() && compatible(i, i.CurIfIndex) &&
        !claimed.contains(i.CurIfIndex)) {
      claimed.insert(i.CurIfIndex);
      kept.insert(i.ID);
    }
  }
  std::map<std::string, int> out;
  for (const auto& i : sorted) {
    if (kept.contains(i.ID)) continue;
    // A copy, because the caller's list is const and sorting is needed to hand out the lowest
    // ifIndex first.
    std::vector<int> l = dr_map.at(i.PeerID);
    std::sort(l.begin(), l.end());
    for (int idx : l) {
      if (claimed.contains(idx) || !compatible(i, idx)) continue;
      claimed.insert(idx);
      if (idx != i.CurIfIndex) out[i.ID] = idx;
      break;
    }
  }
  return out;
}

namespace {
std::vector<v3TransitCreateSpec> CreateSpecs(const std::map<int, std::string>& candidates, const std::set<int>* nbr,
                                             const std::map<int, std::string>& area_by_index,
                                             const std::map<std::string, std::string>& label_to_uuid,
                                             const std::set<v3DevAreaIdx>& existing) {
  std::vector<v3TransitCreateSpec> out;
  for (const auto& [idx, rid] : candidates) {
    if (rid.empty() || (nbr && !nbr->contains(idx))) continue;
    const auto label = Lookup(area_by_index, idx).value_or("");
    if (label.empty()) continue;
    auto uuid = Lookup(label_to_uuid, label);
    if (!uuid || existing.contains({*uuid, idx})) continue;
    out.push_back({idx, *uuid, rid});
  }
  return out;
}
}  // namespace

// The neighbour check means that a broadcast interface on which no neighbour is listed gets no
// row, even if it has a designated router.
std::vector<v3TransitCreateSpec> v3TransitCreateSpecs(const std::map<int, std::string>& candidates,
                                                      const std::set<int>& nbr_indexes,
                                                      const std::map<int, std::string>& area_by_index,
                                                      const std::map<std::string, std::string>& label_to_uuid,
                                                      const std::set<v3DevAreaIdx>& existing) {
  return CreateSpecs(candidates, &nbr_indexes, area_by_index, label_to_uuid, existing);
}

// Needs no neighbour check, because the caller takes these candidates from the neighbour table
// itself.
std::vector<v3TransitCreateSpec> v3P2PCreateSpecs(const std::map<int, std::string>& candidates,
                                                  const std::map<int, std::string>& area_by_index,
                                                  const std::map<std::string, std::string>& label_to_uuid,
                                                  const std::set<v3DevAreaIdx>& existing) {
  return CreateSpecs(candidates, nullptr, area_by_index, label_to_uuid, existing);
}

// Changes the store, work and enriched together, so the ifIndex match that follows sees the
// corrected numbers. Rows created here go to the store but not into work, and their areas are
// added to rebind.
void correctOSPFv3Interfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                             snmp::client::SNMPClient& c, const store::SNMPTarget& tgt,
                             std::vector<store::Interface>& work, std::set<std::string>& enriched,
                             const discoveryTables& t, std::set<std::string>& rebind) {
  const std::string& dev = tgt.DeviceID;
  const logging::Field target = String("target", tgt.Hostname);

  // Neighbour table: router ID -> the local ifIndexes it is seen on, in walk order.
  std::map<std::string, std::vector<int>> nbrs;
  auto walked = c.BulkWalk(ctx, std::string(kOspfv3NbrState), [&](const snmp::client::Varbind& vb) -> Status {
    int idx = 0, instance = 0;
    std::string rid;
    if (!snmp::extractV3NbrIndex(vb.Name, kOspfv3NbrState, idx, instance, rid)) return Ok();
    auto& l = nbrs[rid];
    // The same ifIndex can appear under several instances, and one entry per router is enough. A
    // vector with a search is used to keep the walk order, in which the ifIndexes are handed out
    // below.
    if (std::find(l.begin(), l.end(), idx) == l.end()) l.push_back(idx);
    return Ok();
  });
  // Not a reason to stop: the interface table is still read, and the designated-router correction
  // does not need the neighbour table.
  if (!walked)
    log.Debug("ospfv3NbrTable walk failed (device may not run OSPFv3)", {logging::Err(walked.error()), target});

  if (!nbrs.empty()) {
    // ifaceIdx is a position in work, so work must not be resized or reordered while corrections
    // are pending.
    struct nbrCorrection {
      size_t ifaceIdx;
      int oldIdx, newIdx;
    };
    std::vector<nbrCorrection> corrections;
    // Kept per router, so that parallel links to one peer end up on different ifIndexes.
    std::map<std::string, std::set<int>> claims;
    for (size_t p = 0; p < work.size(); ++p) {
      const auto& i = work[p];
      if (i.PeerID.empty() || !i.IfIndex) continue;
      if (enriched.contains(i.ID) && IsIPv4(i.IPAddress)) continue;  // tied by its IPv4 address
      auto n = nbrs.find(i.PeerID);
      if (n == nbrs.end()) continue;
      const auto& l = n->second;
      // The device does see this peer on the stored ifIndex, so the row needs no correction.
      if (std::find(l.begin(), l.end(), *i.IfIndex) != l.end()) continue;
      auto& claimed = claims[i.PeerID];
      // Takes the first ifIndex not yet given to another row of this peer. If the peer is seen on
      // 3 and 4 and two rows hold 100 and 101, the first gets 3 and the second 4. When none is
      // left the row stays as it is.
      for (int idx : l) {
        if (claimed.contains(idx)) continue;
        claimed.insert(idx);
        corrections.push_back({p, *i.IfIndex, idx});
        break;
      }
    }
    // Within an area one ifIndex belongs to one row; the same ifIndex in two areas is allowed,
    // hence the pair.
    std::set<std::pair<int, std::string>> occupied;  // (ifIndex, area UUID)
    for (const auto& i : work)
      if (i.IfIndex) occupied.insert({*i.IfIndex, i.AreaID});
    int applied = 0;
    std::vector<nbrCorrection> pending = corrections;
    // Several rounds let chains resolve. With A going from 5 to 6 and B from 6 to 7 in one area, A
    // is blocked in round one, B moves and frees 6, and A follows in round two.
    for (size_t iter = 0; iter < corrections.size() + 1 && !pending.empty(); ++iter) {
      const size_t start = pending.size();
      std::vector<nbrCorrection> still;
      for (const auto& k : pending) {
        auto& i = work[k.ifaceIdx];
        if (k.newIdx != k.oldIdx && occupied.contains({k.newIdx, i.AreaID})) {
          still.push_back(k);
          continue;
        }
        log.Info("correcting v3 interface ifIndex from NbrTable",
                 {target, String("peer", i.PeerID), Int("lsdb_ifindex", k.oldIdx), Int("nbr_ifindex", k.newIdx),
                  String("nbr_ifname", t.text(t.ifName, k.newIdx))});
        if (auto s = st.SetInterfaceIfIndexByID(ctx, i.ID, k.newIdx); !s) {
          log.Warn("failed to correct v3 ifIndex", {logging::Err(s.error()), String("id", i.ID)});
          still.push_back(k);
          continue;
        }
        // Done only after the store accepted the change, so that a failed update does not free an
        // ifIndex that is still in use.
        occupied.erase({k.oldIdx, i.AreaID});
        occupied.insert({k.newIdx, i.AreaID});
        i.IfIndex = k.newIdx;
        if (!t.name(k.newIdx).empty())
          if (auto s = t.updateSNMP(ctx, st, dev, k.newIdx); !s)
            log.Warn("failed to re-enrich after NbrTable correction", {logging::Err(s.error()), Int("if_index", k.newIdx)});
        const std::string v6 = t.text(t.v6ByIndex, k.newIdx);
        // An IPv4 address is kept. An empty or IPv6 address belonged to the old ifIndex and is
        // replaced by the one of the new.
        if (!v6.empty() && v6 != i.IPAddress && !IsIPv4(i.IPAddress)) {
          if (auto s = st.UpdateInterfaceIPByID(ctx, i.ID, v6, ""); !s)
            log.Warn("failed to update IP after NbrTable correction",
                     {logging::Err(s.error()), String("id", i.ID), String("new_ip", v6)});
          else
            i.IPAddress = v6;
        }
        // The row is now up to date, so the ifIndex match will pass it over.
        enriched.insert(i.ID);
        ++applied;
      }
      pending = std::move(still);
      // A round without progress would repeat itself. A cycle such as 5 to 6 and 6 to 5 in one
      // area ends here with both rows unchanged.
      if (!pending.empty() && pending.size() == start) {
        log.Warn("NbrTable ifIndex corrections stuck (possible cycle or constraint conflict)",
                 {target, Int("stuck", pending.size())});
        break;
      }
    }
    if (applied > 0) log.Info("v3 ifIndex corrections applied from NbrTable", {target, Int("corrected", applied)});
  }

  // Interface table: type, designated router and area of each OSPFv3 interface.
  std::map<int, int64_t> if_type;
  std::map<int, std::string> dr_by_index, area_by_index;
  // The handler is copied into the task but refers to the maps above, so these must live until the
  // walk returns.
  auto v3col = [](std::string_view oid, auto&& keep) {
    return snmp::walkTask{std::string(oid), [oid, keep](const snmp::client::Varbind& vb) -> Status {
                            int idx = 0, instance = 0;
                            if (snmp::extractV3IfIndex(vb.Name, oid, idx, instance)) keep(idx, vb.Val);
                            return Ok();
                          }};
  };
  (void)snmp::doParallelWalk(
      ctx, c,
      {v3col(kOspfv3IfType,
             [&](int idx, const snmp::client::Value& v) {
               if (const auto* i = std::get_if<int64_t>(&v)) if_type[idx] = *i;
             }),
       v3col(kOspfv3IfDR,
             [&](int idx, const snmp::client::Value& v) {
               const std::string rid = snmp::snmpUint32ToIP(v);
               if (!rid.empty() && rid != "0.0.0.0") dr_by_index[idx] = rid;
             }),
       v3col(kOspfv3IfArea, [&](int idx, const snmp::client::Value& v) {
         const std::string a = snmp::snmpUint32ToIP(v);
         if (!a.empty()) area_by_index[idx] = a;
       })});
  std::map<std::string, std::vector<int>> dr_map;  // designated router -> broadcast ifIndexes
  // Goes through the interfaces in ifIndex order and takes those of type 1 that have a designated
  // router.
  for (const auto& [idx, type] : if_type)
    if (type == 1)
      if (auto dr = Lookup(dr_by_index, idx)) dr_map[*dr].push_back(idx);

  if (!dr_map.empty()) {
    // Only rows in these areas may be moved. If the set stays empty, v3TransitInput selects
    // nothing and no ifIndex changes.
    std::set<std::string> areas;
    auto members = V3Memberships(ctx, st, dev);
    if (!members)
      log.Warn("OSPFv3 transit ifIndex correction skipped: cannot resolve area membership",
               {logging::Err(members.error()), target});
    else
      for (const auto& m : *members) areas.insert(m.AreaID);
    if (areas.empty())
      log.Warn("OSPFv3 transit ifIndex correction skipped: device has no ospfv3 area membership",
               {target, Int("v3_broadcast_ifs", dr_map.size())});
    std::map<std::string, std::string> labels;
    auto area_label = [&](const std::string& uuid) -> std::string {
      if (uuid.empty()) return "";
      if (auto it = labels.find(uuid); it != labels.end()) return it->second;
      // The blank entry is stored before the lookup, so an area that cannot be read is asked for
      // once. Its blank label then counts as compatible with any interface area.
      labels[uuid] = "";
      if (auto a = st.GetArea(ctx, uuid)) labels[uuid] = a->AreaID;
      return labels[uuid];
    };
    const auto moves = assignV3TransitIfIndexes(v3TransitInput(work, areas, dr_map, area_label), dr_map, area_by_index);
    int corrected = 0;
    for (auto& i : work) {
      auto m = moves.find(i.ID);
      if (m == moves.end()) continue;
      const int idx = m->second;
      log.Info("correcting transit interface ifIndex from ospfv3IfTable",
               {target, String("dr", i.PeerID), String("area", area_label(i.AreaID)),
                Int("lsdb_ifindex", i.IfIndex.value_or(-1)), Int("real_ifindex", idx),
                String("real_ifname", t.text(t.ifName, idx))});
      if (auto s = st.SetInterfaceIfIndexByID(ctx, i.ID, idx); !s) {
        log.Warn("failed to correct transit ifIndex", {logging::Err(s.error()), String("id", i.ID)});
        continue;
      }
      // The copy in work is changed as well, because the ifIndex match reads it from there.
      i.IfIndex = idx;
      enriched.erase(i.ID);  // the ifIndex match brings it up to date
      if (!t.name(idx).empty())
        if (auto s = t.updateSNMP(ctx, st, dev, idx); !s)
          log.Warn("failed to re-enrich after transit ifIndex correction",
                   {logging::Err(s.error()), Int("if_index", idx)});
      ++corrected;
    }
    if (corrected > 0)
      log.Info("transit ifIndex corrections applied from ospfv3IfTable", {target, Int("corrected", corrected)});
  }

  // Creation of the interfaces the device reports and the store lacks.
  auto create = [&](const std::vector<v3TransitCreateSpec>& specs, std::string_view link_type,
                    std::string_view failed, std::string_view peer_key, std::string_view enrich_failed,
                    std::set<v3DevAreaIdx>& existing) {
    int created = 0;
    for (const auto& sp : specs) {
      store::Interface i;
      i.DeviceID = dev;
      i.AreaID = sp.AreaID;
      i.PeerID = sp.PeerID;
      i.LinkType = std::string(link_type);
      i.IfIndex = sp.IfIndex;
      // An interface without a known IPv6 address is created all the same, with address and mask
      // empty.
      if (const std::string v6 = t.text(t.v6ByIndex, sp.IfIndex); !v6.empty()) {
        i.IPAddress = v6;
        i.Mask = std::string(kV6Mask127);
      }
      if (auto s = st.UpsertInterfaceByIfIndex(ctx, i); !s) {
        log.Warn(std::string(failed), {logging::Err(s.error()), target, Int("if_index", sp.IfIndex),
                                       String(std::string(peer_key), sp.PeerID)});
        continue;
      }
      if (!t.name(sp.IfIndex).empty())
        if (auto s = t.updateSNMP(ctx, st, dev, sp.IfIndex); !s)
          log.Warn(std::string(enrich_failed), {logging::Err(s.error()), Int("if_index", sp.IfIndex)});
      // Recorded only once the row is written. A failed row is thus neither treated as present nor
      // a cause to rebind its area.
      existing.insert({sp.AreaID, sp.IfIndex});
      rebind.insert(sp.AreaID);
      ++created;
    }
    return created;
  };
  // Reads the store again because earlier stages may have created rows that work does not contain.
  // If that fails, work is the best list at hand.
  auto relisted = [&](std::string_view failed) {
    auto l = st.ListInterfacesByDevice(ctx, dev);
    if (!l) {
      log.Warn(std::string(failed), {logging::Err(l.error()), target});
      return ExistingPairs(work);
    }
    return ExistingPairs(*l);
  };

  if (!dr_map.empty()) {
    // All ifIndexes with a neighbour, whichever router it is.
    std::set<int> nbr_indexes;
    for (const auto& [rid, l] : nbrs) nbr_indexes.insert(l.begin(), l.end());
    const auto label_to_uuid = LabelToUUID(ctx, st, dev);
    auto existing = relisted("failed to reload interfaces before transit create");
    // Each ifIndex has one designated router, so no entry overwrites another here.
    std::map<int, std::string> candidates;
    for (const auto& [dr, l] : dr_map)
      for (int idx : l) candidates[idx] = dr;
    const int created = create(v3TransitCreateSpecs(candidates, nbr_indexes, area_by_index, label_to_uuid, existing),
                               "transit", "failed to create OSPFv3 transit interface", "dr",
                               "failed to enrich transit interface", existing);
    if (created > 0)
      log.Info("created missing OSPFv3 transit interfaces from ospfv3IfTable", {target, Int("created", created)});
  }

  // Filled in router ID order, and try_emplace keeps the first, so an ifIndex with several
  // neighbours gets one row. An ifIndex absent from the interface table has no type and is not
  // taken.
  std::map<int, std::string> p2p;
  for (const auto& [rid, l] : nbrs)
    for (int idx : l)
      if (Lookup(if_type, idx) == 3) p2p.try_emplace(idx, rid);
  if (!p2p.empty()) {
    const auto label_to_uuid = LabelToUUID(ctx, st, dev);
    auto existing = relisted("failed to reload interfaces before p2p create");
    const int created = create(v3P2PCreateSpecs(p2p, area_by_index, label_to_uuid, existing), "point-to-point",
                               "failed to create OSPFv3 p2p interface", "peer", "failed to enrich p2p interface",
                               existing);
    if (created > 0)
      log.Info("created missing OSPFv3 p2p interfaces from ospfv3NbrTable", {target, Int("created", created)});
  }

  // Transit rows left with neither ifIndex nor address.
  if (auto l = st.ListInterfacesByDevice(ctx, dev)) {
    int orphans = 0;
    for (const auto& i : *l) {
      // Such a row has nothing left by which a later pass could match it. One with a peer system
      // ID is spared, as it can still be identified by its neighbour.
      if (i.LinkType != "transit" || i.IfIndex || !i.IPAddress.empty() || !i.IPv6Address.empty() ||
          !i.PeerSystemID.empty())
        continue;
      if (auto s = st.DeleteInterfaceByID(ctx, i.ID); !s) {
        log.Warn("failed to delete orphan v3 transit interface", {logging::Err(s.error()), String("id", i.ID)});
        continue;
      }
      ++orphans;
    }
    if (orphans > 0)
      log.Info("removed orphan NULL-ifIndex OSPFv3 transit interfaces", {target, Int("orphans", orphans)});
  }
}

// Each area gets its own transaction, so a failure in one is logged and the others are still
// bound. Run it after the rows have been created, as it works on the areas collected then.
void rebindV3Areas(const Context& ctx, store::Store& st, const logging::Logger& log, const store::SNMPTarget& tgt,
                   const std::set<std::string>& rebind) {
  for (const auto& area : rebind) {
    auto s = st.WithTx(ctx, [&](store::Store& tx) -> Status {
      // The success value is dropped and only the error is carried over, because the transaction
      // callback returns a plain Status.
      if (auto r = tx.BindLinkInterfaces(ctx, area); !r) return std::unexpected(r.error());
      return Ok();
    });
    if (!s)
      log.Warn("failed to bind links after OSPFv3 transit create-pass",
               {logging::Err(s.error()), String("target", tgt.Hostname), String("area_id", area)});
  }
  if (!rebind.empty())
    log.Info("bound links for areas with newly created OSPFv3 transit interfaces",
             {String("target", tgt.Hostname), Int("areas_bound", rebind.size())});
}

}  // namespace lantix::snmppoller
