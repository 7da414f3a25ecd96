#include "internal/whatif/hot_potato.h"

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/charge_thread.h"
#include "internal/bgppath/bgppath.h"
#include "internal/store/store.h"
#include "internal/whatif/bgp_shift.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

void to_json(json& j, const HotPotatoShift& v) {
  j = json{{"device_id", v.DeviceID},         {"old_exit_device", v.OldExitDevice},
           {"new_exit_device", v.NewExitDevice}, {"old_peer_id", v.OldPeerID},
           {"new_peer_id", v.NewPeerID},       {"prefix_count", v.PrefixCount},
           {"old_igp_cost", v.OldIGPCost},     {"new_igp_cost", v.NewIGPCost}};
  if (v.ShiftBps != 0) j["shift_bps"] = v.ShiftBps;
}

namespace {

// Best paths of the screened routers per page (all the paths of the page's last
// prefix come with it).
constexpr int kHotPotatoPage = 20000;

int64_t costOf(const PathContext& pc, const std::string& from, const std::string& to) {
  return pc.pathKey(from, to).cost;
}

// The exit with the smallest non-negative cost; the first in list order among equals.
std::string nearest(const std::vector<std::string>& exits, const std::vector<int64_t>& costs) {
  std::string best;
  int64_t best_cost = -1;
  for (size_t i = 0; i < exits.size(); ++i) {
    if (costs[i] < 0) continue;
    if (best_cost < 0 || costs[i] < best_cost) {
      best = exits[i];
      best_cost = costs[i];
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> screenHotPotatoRouters(const PathContext& before, const PathContext& after,
                                                const std::vector<std::string>& exits) {
  const std::unordered_set<std::string> exit_set(exits.begin(), exits.end());
  // Screen in a fixed order so the answer does not depend on hashing.
  std::vector<std::string> routers;
  for (const auto& [id, e] : before.model().devices())
    if (!exit_set.contains(id)) routers.push_back(id);
  std::sort(routers.begin(), routers.end());
  // The known exits are only those some stored best path leaves by: an exit that is
  // no router's best today (every reporting router prefers another one) is missing
  // from them. A router whose cost to a known exit changes may therefore move to such
  // an exit even when its nearest known exit stays; it is re-selected as well.
  std::vector<std::string> screened;
  std::vector<int64_t> b(exits.size()), a(exits.size());
  for (const auto& r : routers) {
    bool changed = false;
    for (size_t i = 0; i < exits.size(); ++i) {
      b[i] = costOf(before, r, exits[i]);
      a[i] = costOf(after, r, exits[i]);
      changed = changed || a[i] != b[i];
    }
    if (changed || nearest(exits, b) != nearest(exits, a)) screened.push_back(r);
  }
  return screened;
}

Result<std::vector<HotPotatoShift>> detectHotPotatoShifts(const Context& ctx, store::Store& st,
                                                          const PathContext& before, const PathContext& after_pc,
                                                          const std::vector<std::string>& as_ids, Time at) {
  std::vector<HotPotatoShift> out;
  const bool live = at == Time{};
  auto exits = live ? st.ListBGPNextHopDevices(ctx, as_ids) : st.ListBGPNextHopDevicesAt(ctx, as_ids, at);
  if (!exits) return std::unexpected(exits.error());
  if (exits->empty()) return out;

  std::vector<std::string> screened = screenHotPotatoRouters(before, after_pc, *exits);
  if (screened.empty()) return out;

  // Every screened router's best paths are read and re-selected a page of prefixes at
  // a time (a router that carries a full table has a million), its received paths with
  // them: what is held follows the page, not the table. All the routers' paths of a
  // prefix come in one page, and so do the received paths the re-selection of that
  // prefix reads, so a page's answer does not depend on where the pages are cut.
  std::unordered_map<std::string, std::string> resolve;
  {
    auto maps = live ? st.ListBGPNextHopMappings(ctx) : st.ListBGPNextHopMappingsAt(ctx, at);
    if (!maps) return std::unexpected(maps.error());
    for (const auto& m : *maps) resolve[m.NextHop] = m.DeviceID;
    // The next-hop devices of the screened routers' own best paths name their next
    // hops before any mapping does.
    auto own = live ? st.ListBGPBestPathNextHopsByDevices(ctx, screened, as_ids)
                    : st.ListBGPBestPathNextHopsByDevicesAt(ctx, screened, as_ids, at);
    if (!own) return std::unexpected(own.error());
    for (const auto& m : *own) resolve[m.NextHop] = m.DeviceID;
    // The mappings come from best paths only; a received path's next hop that no best
    // path uses (the usual iBGP next-hop-self loopback of another exit) still names
    // the router whose router ID it is.
    for (const auto& [id, e] : before.model().devices())
      if (!e.routerID.empty()) resolve.try_emplace(e.routerID, id);
  }

  struct tkey {
    std::string device, oldExit, newExit;
    auto operator<=>(const tkey&) const = default;
  };
  std::map<tkey, size_t> index;
  std::vector<bgppath::BGPCandidate> cands;
  std::vector<const bgppath::BGPCandidate*> ptrs;
  std::unordered_set<std::string> seen_as;
  // A page: the best paths of a range of prefixes and the received paths they re-select
  // over. The next page is read while the current one is re-selected.
  struct Page {
    std::vector<store::BGPBestPath> bps;
    std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>> ribs;
  };
  // Each AS re-selects over its own received paths with its own local AS.
  for (const auto& as_id : as_ids) {
    if (!seen_as.insert(as_id).second) continue;
    uint32_t local_as = 0;
    if (auto as = st.GetAS(ctx, as_id)) local_as = static_cast<uint32_t>(as->ASN);
    auto read = [&st, &ctx, &screened, &as_id, live, at](std::string after) -> Result<Page> {
      ChargeThread charged(ctx);
      Page p;
      auto bps = live ? st.ListBGPBestPathsByDevicesPage(ctx, screened, as_id, after, kHotPotatoPage)
                      : st.ListBGPBestPathsByDevicesAtPage(ctx, screened, as_id, at, after, kHotPotatoPage);
      if (!bps) return std::unexpected(bps.error());
      p.bps = std::move(*bps);
      std::vector<store::PrefixDevicePair> pairs;
      for (const auto& bp : p.bps)
        if (bp.NextHopDeviceID && !bp.NextHopDeviceID->empty()) pairs.push_back({bp.Prefix, bp.DeviceID});
      if (pairs.empty()) return p;
      auto ribs = ReadRIBEntries(ctx, st, pairs, as_id, at);
      if (!ribs) return std::unexpected(ribs.error());
      p.ribs = std::move(*ribs);
      return p;
    };
    // Destroyed (and so waited for) before anything it reads goes.
    std::future<Result<Page>> next = std::async(std::launch::async, read, std::string());
    for (;;) {
      auto page = next.get();
      if (!page) return std::unexpected(page.error());
      if (page->bps.empty()) break;
      next = std::async(std::launch::async, read, page->bps.back().Prefix);
      const auto& bps = page->bps;
      const auto* ribs = &page->ribs;
      for (const auto& bpr : bps) {
        const auto* bp = &bpr;
        if (!bp->NextHopDeviceID || bp->NextHopDeviceID->empty()) continue;
        auto it = ribs->find(store::PrefixDeviceKey{bp->Prefix, bp->DeviceID});
        if (it == ribs->end() || it->second.empty()) continue;
        cands.clear();
        cands.reserve(it->second.size());
        for (const auto& e : it->second) {
          auto c = ribEntryToCandidate(e);
          if (auto m = resolve.find(e.NextHop); m != resolve.end()) {
            c.NextHopDeviceID = m->second;
            c.IGPCost = costOf(after_pc, bp->DeviceID, m->second);
          }
          cands.push_back(std::move(c));
        }
        ptrs.clear();
        for (const auto& c : cands) ptrs.push_back(&c);
        const bgppath::BGPCandidate* best = bgppath::SelectBestPath(ptrs, local_as);
        if (best == nullptr) continue;
        const std::string new_exit(best->NextHopDeviceID.view());
        const std::string& old_exit = *bp->NextHopDeviceID;
        if (new_exit.empty() || new_exit == old_exit) continue;
        tkey k{bp->DeviceID, old_exit, new_exit};
        if (auto x = index.find(k); x != index.end()) {
          ++out[x->second].PrefixCount;
          continue;
        }
        HotPotatoShift s;
        s.DeviceID = bp->DeviceID;
        s.OldExitDevice = old_exit;
        s.NewExitDevice = new_exit;
        s.OldPeerID = bp->SourcePeerID.value_or("");
        s.NewPeerID = std::string(best->SourcePeerID.view());
        s.PrefixCount = 1;
        s.OldIGPCost = costOf(before, bp->DeviceID, old_exit);
        s.NewIGPCost = costOf(after_pc, bp->DeviceID, new_exit);
        index.emplace(std::move(k), out.size());
        out.push_back(std::move(s));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const HotPotatoShift& a, const HotPotatoShift& b) {
    if (a.PrefixCount != b.PrefixCount) return a.PrefixCount > b.PrefixCount;
    return std::tie(a.DeviceID, a.OldExitDevice, a.NewExitDevice) <
           std::tie(b.DeviceID, b.OldExitDevice, b.NewExitDevice);
  });
  return out;
}

}  // namespace lantix::whatif
