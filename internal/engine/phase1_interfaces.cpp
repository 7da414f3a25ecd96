// Phase 1, last steps: interface rows (refreshing rows the SNMP poller enriched
// instead of adding raw link-state ones), link binding, and for IS-IS the SRv6
// observations and the segment-routing capability, prefix SIDs and adjacency SIDs.
#include "internal/engine/phase1_interfaces.h"

#include <fmt/format.h>

#include <bit>
#include <map>
#include <set>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/ipaddr.h"
#include "internal/bus/json.h"
#include "internal/engine/engine.h"
#include "internal/engine/phase1_links.h"
#include "internal/engine/snapshot_records.h"

namespace lantix::engine {

namespace {

// Parses an IPv4 or IPv6 address (an IPv6 zone is dropped); `v4` only for the dotted form.
std::optional<ipPrefix> parseAddress(std::string_view text) {
  auto addr = ParseIPAddr(text);
  if (!addr) return std::nullopt;
  ipPrefix p;
  p.v4 = addr->Family == 4;
  p.bits = p.v4 ? 32 : 128;
  p.bytes = addr->Bytes;
  return p;
}

void cutTo(ipPrefix& p, int bits) {
  p.bits = bits;
  const int total = p.v4 ? 4 : 16;
  for (int i = 0; i < total; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    p.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
}

}  // namespace

std::string ipPrefix::String() const {
  return fmt::format("{}/{}", v4 ? FormatIPv4(bytes.data()) : FormatIPv6(bytes.data()), bits);
}

std::optional<ipPrefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto p = parseAddress(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (!p || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (p->v4 ? 32 : 128)) return std::nullopt;
  cutTo(*p, bits);
  return p;
}

std::optional<int> maskBits(std::string_view mask) {
  auto p = parseAddress(mask);
  if (!p) return std::nullopt;
  const bool mapped = !p->v4 && std::all_of(p->bytes.begin(), p->bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      p->bytes[10] == 0xFF && p->bytes[11] == 0xFF;
  int bits = 0;
  const int from = mapped ? 12 : 0;
  const int to = p->v4 ? 4 : 16;
  for (int i = from; i < to; ++i) bits += std::popcount(p->bytes[i]);
  return bits;
}

std::optional<ipPrefix> interfaceNetwork(std::string_view address, std::string_view mask) {
  if (address.empty() || mask.empty()) return std::nullopt;
  auto p = parseAddress(address);
  if (!p) return std::nullopt;
  auto bits = maskBits(mask);
  if (!bits || *bits > (p->v4 ? 32 : 128)) return std::nullopt;
  cutTo(*p, *bits);
  return p;
}

const store::Interface* matchEnrichedInterface(std::string_view peer_id, std::string_view segment_network,
                                               int if_index, const std::vector<store::Interface>& rows,
                                               const std::unordered_set<std::string>& matched) {
  if (!segment_network.empty()) {
    if (auto seg = parsePrefix(segment_network)) {
      for (const auto& r : rows) {
        if (matched.contains(r.ID)) continue;
        if (auto net = interfaceNetwork(r.IPAddress, r.Mask); net && *net == *seg) return &r;
      }
    }
  }
  if (!peer_id.empty() && if_index > 0) {
    for (const auto& r : rows) {
      if (matched.contains(r.ID)) continue;
      if (r.PeerID == peer_id && r.IfIndex && *r.IfIndex == if_index) return &r;
    }
  }
  if (peer_id.empty()) return nullptr;
  for (const auto& r : rows) {
    if (matched.contains(r.ID)) continue;
    if (r.PeerID == peer_id) return &r;
  }
  return nullptr;
}

bool interfaceRowUnchanged(const store::Interface& stored, const store::Interface& row) {
  if (stored.Cost == 0 || stored.LinkType.empty()) return false;
  if (!row.Mask.empty() && row.Mask != stored.Mask) return false;
  if (!row.PeerSystemID.empty() && row.PeerSystemID != stored.PeerSystemID) return false;
  if (row.IfIndex && *row.IfIndex != 0 && row.IfIndex != stored.IfIndex) return false;
  return row.PeerID == stored.PeerID && row.Cost == stored.Cost && row.LinkType == stored.LinkType;
}

namespace {

struct addressKeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
    std::hash<std::string_view> h;
    return h(k.first) * 31 + h(k.second);
  }
};

// What the binding statements read of the area, as phase 1 leaves it before they run:
// each link's ends, type, segment key and bindings, each interface's device, type,
// peers, address, mask and ifIndex, and the router and system IDs of the area's
// devices; hashed as an order-free sum. None when phase 1 wrote a row of the area
// other than by renewing it (or by a link refresh, whose row it knows), or when the
// statements would read something outside these rows: an EIGRP area (its sibling
// areas' interfaces), an interface naming a peer system (any device of that system
// ID), a link whose end is no device of the area.
// `unbound_written` holds interfaces phase 1 wrote with every column the statements
// read as it was stored.
std::optional<uint64_t> bindingInputsFingerprint(const snapshotState& st,
                                                 const std::unordered_set<std::string>& unbound_written) {
  const recordNotes& r = st.record;
  if (!r.complete || st.snapshot->Protocol == "eigrp" || !r.linksWritten.empty() || !r.devicesWritten.empty()) {
    return std::nullopt;
  }
  for (const auto& id : r.interfacesWritten) {
    if (!unbound_written.contains(id)) return std::nullopt;
  }
  auto text = [](elementHash& h, std::string_view s) {
    h.u32(static_cast<uint32_t>(s.size()));
    h.text(s);
  };
  auto optText = [&](elementHash& h, const std::optional<std::string>& s) {
    h.flag(s.has_value());
    if (s) text(h, *s);
  };
  uint64_t sum = 0;
  std::unordered_set<std::string_view> devices;
  devices.reserve(r.devices.size());
  for (const auto& d : r.devices) {
    devices.insert(d.ID);
    elementHash h;
    h.u32(1);
    text(h, d.ID);
    text(h, d.RouterID);
    text(h, d.SystemID);
    sum += h.value();
  }
  for (const auto& stored : r.links) {
    auto refreshed = r.linksRefreshed.find(stored.ID);
    const store::Link& l = refreshed == r.linksRefreshed.end() ? stored : refreshed->second;
    if (!devices.contains(l.SourceDeviceID) || (!l.DestDeviceID.empty() && !devices.contains(l.DestDeviceID))) {
      return std::nullopt;
    }
    elementHash h;
    h.u32(2);
    text(h, l.ID);
    text(h, l.SourceDeviceID);
    text(h, l.DestDeviceID);
    text(h, l.LinkType);
    optText(h, l.SegmentKey);
    optText(h, l.SourceInterfaceID);
    optText(h, l.DestInterfaceID);
    sum += h.value();
  }
  for (const auto& i : r.interfaces) {
    if (!i.PeerSystemID.empty()) return std::nullopt;
    elementHash h;
    h.u32(3);
    text(h, i.ID);
    text(h, i.DeviceID);
    text(h, i.LinkType);
    text(h, i.PeerID);
    text(h, i.IPAddress);
    text(h, i.Mask);
    h.flag(i.IfIndex.has_value());
    if (i.IfIndex) h.u32(static_cast<uint32_t>(*i.IfIndex));
    sum += h.value();
  }
  return sum;
}

std::string rangesJSON(const std::vector<bus::SIDLabelRangeEvent>& ranges) {
  if (ranges.empty()) return "null";
  bus::Json arr = bus::Json::array();
  for (const auto& r : ranges) arr.push_back(bus::Json{{"base", r.Base}, {"range", r.Range}});
  return arr.dump();
}

}  // namespace

Status SnapshotPipeline::phase1Interfaces(const Context& ctx, store::Store& tx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;

  // ---- interface rows ----
  std::map<std::string, std::vector<store::Interface>> enriched;  // device ID -> named rows
  // The rows as read are kept for the record, and read from there (not copied). They
  // are read on the transaction, after the device, link and stub writes: unlike the
  // reads before them, this one must see any commit those writes waited for.
  st.record.interfaces.clear();
  if (auto listed = tx.ListInterfacesByArea(ctx, st.areaUUID)) {
    st.record.interfaces = std::move(*listed);
  } else {
    st.record.complete = false;  // the record reads the area back
  }
  const std::vector<store::Interface>& stored = st.record.interfaces;
  std::unordered_map<std::pair<std::string_view, std::string_view>, const store::Interface*, addressKeyHash>
      storedByAddress;
  storedByAddress.reserve(stored.size());
  for (const auto& r : stored) {
    if (!r.IfName.empty() && !r.PeerID.empty()) enriched[r.DeviceID].push_back(r);
    if (!r.IPAddress.empty()) storedByAddress.emplace(std::pair{std::string_view(r.DeviceID), std::string_view(r.IPAddress)}, &r);
  }
  // Addresses this attempt already wrote through the single-row paths: the list above
  // no longer shows their rows as they are.
  std::set<std::pair<std::string, std::string>> writtenAddresses;
  std::unordered_set<std::string> bindingUnchanged;  // written, binding columns as stored
  static const std::vector<store::Interface> kNone;
  std::unordered_set<std::string> matchedInterfaceIDs;
  st.interfaceDeviceIDs.clear();
  std::vector<store::Interface> batch;
  std::unordered_map<std::pair<std::string, std::string>, size_t, stubKeyHash>
      batchIndex;  // (device, address) -> batch position

  for (const auto& si : evt.Interfaces) {
    if (si.IPAddress.empty() && si.IfIndex <= 0) continue;
    const std::string* dev = resolveDeviceID(st, si.RouterID);
    if (!dev) continue;
    st.interfaceDeviceIDs.insert(*dev);

    if (si.IfIndex >= 1 && !si.PeerID.empty()) {
      auto rows = enriched.find(*dev);
      const store::Interface* m = matchEnrichedInterface(si.PeerID, si.SegmentNetwork, si.IfIndex,
                                                         rows == enriched.end() ? kNone : rows->second,
                                                         matchedInterfaceIDs);
      if (m) {
        matchedInterfaceIDs.insert(m->ID);
        writtenAddresses.emplace(*dev, m->IPAddress);
        writtenAddresses.emplace(*dev, si.IPAddress);
        if (auto s = tx.TouchInterfaceLastSeen(ctx, m->ID, static_cast<int>(si.Cost), si.Mask, si.LinkType,
                                               si.IPAddress, si.PeerID);
            !s) {
          return FailWrap(s.error(), fmt::format("touch interface last_seen {}", m->ID));
        }
        st.record.interfacesWritten.insert(m->ID);
        continue;
      }
      if (evt.Protocol == "ospfv3" && !st.collectorDeviceIDs.contains(*dev)) {
        // The raw LSDB interface ID is no ifIndex: leave the row to the SNMP poller.
        if (!st.deferredV3DeviceIDs) st.deferredV3DeviceIDs.emplace();
        st.deferredV3DeviceIDs->insert(*dev);
        log_.Debug("deferring v3 row creation at raw LSDB interface ID to SNMP poller",
                   {logging::String("router_id", si.RouterID), logging::String("peer_id", si.PeerID),
                    logging::String("link_type", si.LinkType), logging::String("segment_network", si.SegmentNetwork),
                    logging::Int("lsdb_ifindex", si.IfIndex)});
        continue;
      }
    }

    store::Interface row;
    row.DeviceID = *dev;
    row.AreaID = st.areaUUID;
    row.IPAddress = si.IPAddress;
    row.Mask = si.Mask;
    row.PeerID = si.PeerID;
    row.PeerSystemID = si.PeerSystemID;
    row.Cost = static_cast<int>(si.Cost);
    row.LinkType = si.LinkType;
    if (si.IfIndex > 0) {
      row.IfIndex = si.IfIndex;
      writtenAddresses.emplace(row.DeviceID, row.IPAddress);
      if (auto s = tx.UpsertInterfaceByIfIndex(ctx, row); !s) {
        return FailWrap(s.error(), fmt::format("upsert interface by ifindex {}/{}", si.RouterID, si.IfIndex));
      }
      // The ifIndex may have moved from another row of the device.
      st.record.interfacesWritten.insert(row.ID);
      for (const auto& r : stored) {
        if (r.DeviceID == row.DeviceID) st.record.interfacesWritten.insert(r.ID);
      }
    } else {
      // One statement cannot write a (device, address) twice: the later report wins.
      auto [at, fresh] = batchIndex.try_emplace({row.DeviceID, row.IPAddress}, batch.size());
      if (fresh) {
        batch.push_back(std::move(row));
      } else {
        batch[at->second] = std::move(row);
      }
    }
    if (!si.IPAddress.empty() && dns_.QueueInterfaceAddress(si.IPAddress)) {
      log_.Debug("new interface IP queued for DNS resolution", {logging::String("ip", si.IPAddress)});
    }
  }
  {
    // Rows carried again as they are stored only have their sighting renewed; the
    // rest (and any row gone since it was read) go through the upsert.
    // Asked for every row: most snapshots write no address through those paths.
    auto writtenAt = [&](const std::string& device, const std::string& address) {
      return !writtenAddresses.empty() && writtenAddresses.contains({device, address});
    };
    std::vector<store::Interface*> touch, ptrs;
    touch.reserve(batch.size());
    for (auto& r : batch) {
      auto it = storedByAddress.find({r.DeviceID, r.IPAddress});
      if (it != storedByAddress.end() && !writtenAt(r.DeviceID, r.IPAddress) &&
          interfaceRowUnchanged(*it->second, r)) {
        r.ID = it->second->ID;
        touch.push_back(&r);
      } else {
        ptrs.push_back(&r);
      }
    }
    auto gone = tx.TouchInterfaces(ctx, touch);
    if (!gone) return FailWrap(gone.error(), "touch unchanged interfaces");
    {
      std::unordered_set<const store::Interface*> missing(gone->begin(), gone->end());
      st.record.interfacesRenewed.reserve(st.record.interfacesRenewed.size() + touch.size());
      for (const store::Interface* r : touch) {
        if (!missing.contains(r)) st.record.interfacesRenewed[r->ID] = {r->FirstSeen, r->LastSeen};
      }
    }
    ptrs.insert(ptrs.end(), gone->begin(), gone->end());
    if (auto s = tx.UpsertInterfacesBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert interfaces batch");
    for (const store::Interface* r : ptrs) {
      st.record.interfacesWritten.insert(r->ID);
      // Sent as stored in every column binding reads (only its cost, say, moved): the
      // upsert leaves those as they were, whichever value it keeps.
      auto was = storedByAddress.find({r->DeviceID, r->IPAddress});
      if (was != storedByAddress.end() && was->second->ID == r->ID && !writtenAt(r->DeviceID, r->IPAddress) &&
          was->second->LinkType == r->LinkType && was->second->PeerID == r->PeerID && was->second->Mask == r->Mask &&
          was->second->PeerSystemID.empty() && r->PeerSystemID.empty() && was->second->IfIndex == r->IfIndex) {
        bindingUnchanged.insert(r->ID);
      }
    }
  }

  // ---- link binding ----
  // The statements are a function of the rows they read: when those stand as the
  // area's last binding left them, having changed nothing, they would change nothing
  // again (a link end left open waits for a row that could bind it).
  const std::optional<uint64_t> inputs = bindingInputsFingerprint(st, bindingUnchanged);
  st.settledBindingInputs.reset();
  if (inputs && settledBindings_.Load(st.areaUUID) == *inputs) {
    st.settledBindingInputs = inputs;
    bindingsSkipped_.fetch_add(1);
  } else {
    std::vector<std::string> rebound;
    auto bound = tx.BindLinkInterfacesListing(ctx, st.areaUUID, rebound);
    if (!bound) return FailWrap(bound.error(), "bind link interfaces");
    st.record.linksWritten.insert(rebound.begin(), rebound.end());
    if (*bound != 0) {
      log_.Debug("link interfaces bound", {logging::Int("newly_bound", *bound), logging::String("area", st.areaUUID)});
    }
    if (inputs && *bound == 0 && rebound.empty()) st.settledBindingInputs = inputs;
  }

  if (evt.Protocol != "isis") return Ok();
  static const std::vector<bus::SnapshotDevice> kNoDevices;
  const auto& devices = evt.Devices ? *evt.Devices : kNoDevices;

  // ---- SRv6: the area's observations are replaced, also by none ----
  std::vector<store::SRv6Observation> observations;
  for (const auto& d : devices) {
    if (!d.SRv6) continue;
    const std::string* dev = resolveDeviceID(st, d.RouterID);
    if (!dev) continue;
    store::SRv6Observation o;
    o.AreaID = st.areaUUID;
    o.DeviceID = *dev;
    try {
      o.Data = bus::EncodeJSON(*d.SRv6);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("marshal SRv6 observation: {}", e.what()));
    }
    if (d.SRv6->Locators) {
      for (const auto& l : *d.SRv6->Locators) {
        o.Locators.push_back(store::SRv6Locator{l.Prefix, l.MTID, l.Algorithm, l.Flags, l.PrefixFlags});
      }
    }
    observations.push_back(std::move(o));
  }
  if (auto s = tx.ReplaceSRv6Observations(ctx, st.areaUUID, observations); !s) return s;

  // ---- SR capabilities, one per device ----
  for (const auto& d : devices) {
    if (!d.SRCapability) continue;
    const std::string* dev = resolveDeviceID(st, d.RouterID);
    if (!dev) continue;
    store::SRCapability cap;
    cap.DeviceID = *dev;
    cap.SRGBRanges = rangesJSON(d.SRCapability->SRGBRanges);
    if (!d.SRCapability->SRLBRanges.empty()) cap.SRLBRanges = rangesJSON(d.SRCapability->SRLBRanges);
    if (d.SRCapability->NodeMSD) cap.NodeMSD = static_cast<int16_t>(*d.SRCapability->NodeMSD);
    if (auto s = tx.UpsertSRCapability(ctx, cap); !s) {
      log_.Warn("failed to upsert SR capability",
                {logging::String("device", substitutedRouterID(st, d.RouterID)), logging::Err(s.error())});
    }
  }

  // ---- prefix SIDs; a key repeated in the snapshot is written once (the last) ----
  {
    std::vector<store::SRPrefixSID> sids;
    std::map<std::tuple<std::string, int, std::string>, size_t> at;
    for (const auto& d : devices) {
      const std::string* dev = resolveDeviceID(st, d.RouterID);
      if (!dev) continue;
      for (const auto& p : d.SRPrefixSIDs) {
        store::SRPrefixSID rec;
        rec.AreaID = st.areaUUID;
        rec.Prefix = p.Prefix;
        rec.SIDValue = static_cast<int32_t>(p.SIDValue);
        rec.Algorithm = p.Algorithm;
        rec.Flags = p.Flags;
        rec.AdvRouterID = *dev;
        auto [it, fresh] = at.try_emplace({p.Prefix, p.Algorithm, *dev}, sids.size());
        if (fresh) {
          sids.push_back(std::move(rec));
        } else {
          sids[it->second] = std::move(rec);
        }
      }
    }
    if (auto s = tx.UpsertSRPrefixSIDs(ctx, st.areaUUID, sids); !s) {
      log_.Warn("failed to upsert SR prefix SIDs", {logging::Int("count", sids.size()), logging::Err(s.error())});
    }
  }

  // ---- adjacency SIDs, toward neighbours that are devices of the snapshot ----
  {
    std::vector<store::SRAdjSID> sids;
    std::map<std::tuple<std::string, std::string, int32_t>, size_t> at;
    auto neighbourDevice = [&](const std::string& system_id) -> const std::string* {
      for (const auto& n : devices) {
        if (n.SystemID == system_id) return resolveDeviceID(st, n.RouterID);
      }
      return nullptr;
    };
    for (const auto& d : devices) {
      if (d.SRAdjSIDs.empty()) continue;
      const std::string* dev = resolveDeviceID(st, d.RouterID);
      if (!dev) continue;
      for (const auto& a : d.SRAdjSIDs) {
        if (a.NeighborID.empty()) continue;
        const std::string* nb = neighbourDevice(a.NeighborID);
        if (!nb) continue;
        store::SRAdjSID rec;
        rec.AreaID = st.areaUUID;
        rec.DeviceID = *dev;
        rec.NeighborID = *nb;
        rec.SIDLabel = static_cast<int32_t>(a.SIDLabel);
        rec.Flags = a.Flags;
        rec.Weight = a.Weight;
        auto [it, fresh] = at.try_emplace({*dev, *nb, rec.SIDLabel}, sids.size());
        if (fresh) {
          sids.push_back(std::move(rec));
        } else {
          sids[it->second] = std::move(rec);
        }
      }
    }
    if (auto s = tx.UpsertSRAdjSIDs(ctx, st.areaUUID, sids); !s) {
      log_.Warn("failed to upsert SR adj SIDs", {logging::Int("count", sids.size()), logging::Err(s.error())});
    }
  }
  return Ok();
}

}  // namespace lantix::engine
