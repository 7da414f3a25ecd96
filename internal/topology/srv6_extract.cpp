/*
 * Builds a node's SRv6 record in two walks over its TLVs. The first turns capabilities into events
 * at once but holds locators back until every key has been seen. Locators that survive the
 * conflict check become events and also the list that End.X SIDs are matched against. The second
 * walk reads the reachability TLVs and keeps the SIDs which that list covers, so it has to run
 * after the check. Both walks and the check add to one counter of dropped advertisements.
 */
#include "internal/topology/srv6_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/isis/capability.h"
#include "internal/isis/reachability.h"
#include "internal/base/ipaddr.h"

namespace lantix::topology {
namespace {

IPAddr V6Addr(const std::array<uint8_t, 16>& bytes) {
  IPAddr a;
  a.Family = 6;
  a.Bytes = bytes;
  return a;
}

// Serves both as part of the conflict key and as the published prefix, so locators that share a
// key also show the same prefix text.
std::string LocatorPrefixText(const IPPrefix& prefix) {
  return fmt::format("{}/{}", FormatIPAddr(V6Addr(prefix.Address.Bytes)), prefix.Bits);
}

// The caller must have checked that SRv6Capability is set, since it is dereferenced here without a
// test.
bus::SRv6CapabilityEvent CapabilityEvent(const isis::RouterCapability& cap) {
  bus::SRv6CapabilityEvent ev;
  ev.RouterID = fmt::format("{}.{}.{}.{}", cap.RouterID >> 24, (cap.RouterID >> 16) & 0xFF,
                            (cap.RouterID >> 8) & 0xFF, cap.RouterID & 0xFF);
  ev.Flags = cap.SRv6Capability->Flags;
  std::vector<int> algorithms(cap.SRAlgorithms.begin(), cap.SRAlgorithms.end());
  std::sort(algorithms.begin(), algorithms.end());
  ev.Algorithms = std::move(algorithms);
  std::map<std::string, uint8_t> msds;
  // If a type occurs twice, the later value replaces the earlier one.
  for (const auto& m : cap.SRv6MSDs) msds[std::to_string(m.Type)] = m.Value;
  ev.MSDs = std::move(msds);
  return ev;
}

// A locator that passed decoding, with its key, waiting for the conflict check.
struct PendingLocator {
  std::string key;
  isis::SRv6Locator locator;
};

// A locator as End.X SIDs are matched against it.
struct UsableLocator {
  std::optional<IPPrefix> prefix;  // absent when the text does not parse
  uint16_t mtid = 0;
  uint8_t algorithm = 0;
};

// The local link identifier of an IS reachability entry: the first four bytes of the
// last 8-byte sub-TLV 4 (link local/remote identifiers).
std::optional<uint32_t> LocalInterfaceID(std::span<const isis::TLV> subs) {
  std::optional<uint32_t> id;
  for (const auto& t : subs) {
    // The length test also guards the four fixed byte reads below.
    if (t.Type != isis::kSubTLVLinkLocalRemoteIDs || t.Value.size() != 8) continue;
    id = uint32_t(t.Value[0]) << 24 | uint32_t(t.Value[1]) << 16 | uint32_t(t.Value[2]) << 8 | t.Value[3];
  }
  return id;
}

}  // namespace

bus::SRv6SIDEvent srv6SIDEvent(const isis::SRv6SID& sid) {
  bus::SRv6SIDEvent ev;
  ev.SID = FormatIPAddr(V6Addr(sid.SID));
  ev.Behavior = sid.Behavior;
  ev.Flags = sid.Flags;
  if (sid.Structure) {
    ev.Structure = bus::SRv6StructureEvent{sid.Structure->LocatorBlock, sid.Structure->LocatorNode,
                                           sid.Structure->Function, sid.Structure->Argument};
  }
  return ev;
}

bus::SRv6DeviceEvent extractSRv6(std::span<const isis::TLV> tlvs) {
  bus::SRv6DeviceEvent out;
  std::vector<bus::SRv6CapabilityEvent> capabilities;
  std::vector<bus::SRv6LocatorEvent> locators;
  std::vector<bus::SRv6AdjacencyEvent> adjacencies;

  // First walk: capabilities and locators.
  std::vector<PendingLocator> pending;
  // Holds the algorithm last seen for each key made of MTID and prefix text.
  std::unordered_map<std::string, uint8_t> algorithm_of_key;
  std::unordered_set<std::string> conflicting;
  for (const auto& tlv : tlvs) {
    if (tlv.Type == isis::kTLVRouterCapability) {
      auto cap = isis::DecodeRouterCapabilityTLV(tlv.Value);
      if (!cap) {
        ++out.InvalidAdvertisements;
        continue;
      }
      if (cap->SRv6Capability) capabilities.push_back(CapabilityEvent(*cap));
    } else if (tlv.Type == isis::kTLVSRv6Locator) {
      auto decoded = isis::DecodeSRv6LocatorTLV(tlv.Value);
      if (!decoded) {
        ++out.InvalidAdvertisements;  // one for the whole TLV
        continue;
      }
      for (auto& loc : *decoded) {
        std::string key = fmt::format("{}:{}", loc.MTID, LocatorPrefixText(loc.Prefix));
        // The key is copied here, not moved, because it is still needed for the conflict set and
        // the pending entry.
        auto [it, inserted] = algorithm_of_key.try_emplace(key, loc.Algorithm);
        if (!inserted) {
          if (it->second != loc.Algorithm) conflicting.insert(key);
          // Overwriting loses no conflict: a key never leaves `conflicting`, and if its algorithms
          // are not all equal, two successive ones differ. With 0, 128, 0 the key is entered at
          // the second locator.
          it->second = loc.Algorithm;
        }
        pending.push_back(PendingLocator{std::move(key), std::move(loc)});
      }
    }
  }

  // Every locator under a conflicting key is dropped; equal repeats are all kept.
  std::vector<UsableLocator> usable;
  // Waits for the end of the walk because a later TLV can still put an earlier locator in
  // conflict. Each dropped locator counts, so a pair with algorithms 0 and 128 adds 2.
  for (auto& p : pending) {
    if (conflicting.contains(p.key)) {
      ++out.InvalidAdvertisements;
      continue;
    }
    bus::SRv6LocatorEvent ev;
    ev.Prefix = LocatorPrefixText(p.locator.Prefix);
    ev.MTID = p.locator.MTID;
    ev.Algorithm = p.locator.Algorithm;
    ev.Metric = p.locator.Metric;
    ev.Flags = p.locator.Flags;
    ev.PrefixFlags = p.locator.PrefixFlags;
    std::vector<bus::SRv6SIDEvent> end_sids;
    end_sids.reserve(p.locator.EndSIDs.size());
    for (const auto& sid : p.locator.EndSIDs) end_sids.push_back(srv6SIDEvent(sid));
    bus::SortSRv6(end_sids);
    ev.EndSIDs = std::move(end_sids);
    // Must come before the event is moved into `locators` on the next line, as it reads the
    // event's fields.
    usable.push_back(UsableLocator{ParseIPPrefix(ev.Prefix), ev.MTID, ev.Algorithm});
    locators.push_back(std::move(ev));
  }

  // Second walk: End.X SIDs, each matched against the locators in the order above.
  auto process_entry = [&](uint16_t mtid, const isis::NodeID& neighbor, std::span<const isis::TLV> subs,
                           std::span<const isis::SRv6AdjSID> sids) {
    if (sids.empty()) return;
    const auto local_id = LocalInterfaceID(subs);
    for (const auto& sid : sids) {
      const IPAddr addr = V6Addr(sid.SID);
      bool found = false;
      // Only whether some locator matches is of interest, so the order of `usable` has no effect
      // on the result.
      for (const auto& loc : usable) {
        if (loc.prefix && loc.mtid == mtid && loc.algorithm == sid.Algorithm && PrefixContains(*loc.prefix, addr)) {
          found = true;
          break;
        }
      }
      if (!found) {
        ++out.InvalidAdvertisements;
        continue;
      }
      bus::SRv6AdjacencyEvent ev;
      // Fills the part shared with End SIDs through the base class; the adjacency's own fields
      // follow.
      static_cast<bus::SRv6SIDEvent&>(ev) = srv6SIDEvent(isis::SRv6SID{sid.SID, sid.Behavior, sid.Flags, sid.Structure});
      // A SID that names its own neighbour takes precedence over the entry's neighbour, and its
      // presence is also what sets LAN below.
      ev.NeighborID = sid.NeighborSystemID ? sid.NeighborSystemID->String() : neighbor.SystemID.String();
      ev.LocalInterfaceID = local_id;
      ev.MTID = mtid;
      ev.Algorithm = sid.Algorithm;
      ev.Weight = sid.Weight;
      ev.LAN = sid.NeighborSystemID.has_value();
      adjacencies.push_back(std::move(ev));
    }
  };
  for (const auto& tlv : tlvs) {
    if (tlv.Type == isis::kTLVExtISReachability) {
      for (const auto& e : isis::DecodeExtISReachabilityTLV(tlv.Value)) {
        process_entry(0, e.NeighborID, e.SubTLVs, e.SRv6AdjSIDs);
      }
    } else if (tlv.Type == isis::kTLVMTISNeighbors) {
      for (const auto& e : isis::DecodeMTISNeighborsTLV(tlv.Value)) {
        if (e.MTID == 0) continue;  // the standard topology belongs to TLV 22
        process_entry(e.MTID, e.NeighborID, e.SubTLVs, e.SRv6AdjSIDs);
      }
    }
  }

  // Sorting removes the traces of TLV order left by the walks. The lists are assigned even when
  // empty, so that they are present in the record.
  bus::SortSRv6(capabilities);
  bus::SortSRv6(locators);
  bus::SortSRv6(adjacencies);
  out.Capabilities = std::move(capabilities);
  out.Locators = std::move(locators);
  out.Adjacencies = std::move(adjacencies);
  return out;
}

}  // namespace lantix::topology
