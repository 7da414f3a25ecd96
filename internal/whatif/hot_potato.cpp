#include "internal/whatif/hot_potato.h"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/store/helper_connections.h"
#include "internal/base/ipaddr.h"
#include "internal/bgppath/bgppath.h"
#include "internal/store/store.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/base/work_pool.h"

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
// prefix come with it), shared by the workers that walk the ranges side by side: what
// the request holds stays about one page and its prefetch, as on one worker.
constexpr int kHotPotatoPage = 40000;
constexpr int kHotPotatoMinPage = 5000;
// The ranges of prefixes walked at an instant.
constexpr int kAtRanges = 100;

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
  // The next-hop mappings are read beside the exits and the screening (each a scan of
  // the AS's paths at an instant); the future waits for its read when it goes.
  auto maps_read = store::ReadBeside(ctx, [&ctx, &st, live, at] {
    return live ? st.ListBGPNextHopMappings(ctx) : st.ListBGPNextHopMappingsAt(ctx, at);
  });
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
    auto maps = maps_read.get();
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
  // What one range of prefixes found: its shifts in the order it met them, each with
  // the peers and costs of the first prefix that made it.
  struct Found {
    std::vector<HotPotatoShift> shifts;
    std::map<tkey, size_t> index;
  };
  std::map<tkey, size_t> index;
  std::unordered_set<std::string> seen_as;
  const size_t workers = std::max<size_t>(1, requestWorkers());
  // Each AS re-selects over its own received paths with its own local AS.
  for (const auto& as_id : as_ids) {
    if (!seen_as.insert(as_id).second) continue;
    uint32_t local_as = 0;
    if (auto as = st.GetAS(ctx, as_id)) local_as = static_cast<uint32_t>(as->ASN);
    // The prefixes are cut into ranges of about equal rows, each walked on its own
    // worker a page at a time; the ranges' findings are merged in prefix order.
    std::vector<IPPrefix> cuts;
    std::vector<std::string> cut_text;
    if (workers > 1 || !live) {
      // At an instant, as many ranges as the quantiles give: a page reads no further
      // than its range's end in any partition of the history, and a partition of
      // intervals closed before the instant is walked past only within the range.
      auto got = st.ListBGPBestPathPrefixCuts(ctx, !live, live ? static_cast<int>(workers) : kAtRanges);
      if (!got) return std::unexpected(got.error());
      for (auto& c : *got) {
        auto parsed = ParseIPPrefix(c);
        if (!parsed || (!cuts.empty() && !(cuts.back() < *parsed))) continue;
        cuts.push_back(*parsed);
        cut_text.push_back(std::move(c));
      }
    }
    const size_t ranges = cuts.size() + 1;
    const int page = std::max(kHotPotatoMinPage, kHotPotatoPage / static_cast<int>(std::min(workers, ranges) + 1));
    auto walk = [&](size_t b, size_t e) -> Result<Found> {
      // The received paths of a page are read on this worker alone.
      WorkerShare share(1);
      Found f;
      std::vector<bgppath::BGPCandidate> cands;
      std::vector<const bgppath::BGPCandidate*> ptrs;
      // The IGP cost from a router to an exit after the change, for the few pairs a
      // table meets, kept beside the worker instead of walking the path per path.
      std::vector<std::tuple<std::string, std::string, int64_t>> costs;
      auto costAfter = [&](const std::string& from, const std::string& to) {
        for (const auto& [a, z, c] : costs)
          if (a == from && z == to) return c;
        const int64_t c = costOf(after_pc, from, to);
        costs.emplace_back(from, to, c);
        return c;
      };
      for (size_t k = b; k < e; ++k) {
        // Range k holds the prefixes after cut k-1 up to and with cut k.
        std::string after = k == 0 ? std::string() : cut_text[k - 1];
        const IPPrefix* last = k + 1 < ranges ? &cuts[k] : nullptr;
        for (;;) {
          auto bps = live ? st.ListBGPBestPathsByDevicesPage(ctx, screened, as_id, after, page)
                          : st.ListBGPBestPathsByDevicesAtPage(ctx, screened, as_id, at, after, page,
                                                               last != nullptr ? cut_text[k] : std::string());
          if (!bps) return std::unexpected(bps.error());
          if (bps->empty()) break;
          // The page's paths within the range.
          size_t n = bps->size();
          bool ended = false;
          if (last != nullptr) {
            for (size_t i = 0; i < n; ++i) {
              auto p = ParseIPPrefix((*bps)[i].Prefix);
              if (p && *last < *p) {
                n = i;
                ended = true;
                break;
              }
            }
          }
          // The received paths of the page's pairs: one range of the screened routers'
          // received paths, from where the page starts to its last prefix taken, read
          // on this worker in the compact form of the router pages (a text held once a
          // page); each pair's paths are one run of it (by prefix, then router).
          std::vector<std::string> routers;  // those of the page's pairs, each once
          for (size_t i = 0; i < n; ++i) {
            const auto& bp = (*bps)[i];
            if (bp.NextHopDeviceID && !bp.NextHopDeviceID->empty() &&
                std::find(routers.begin(), routers.end(), bp.DeviceID) == routers.end())
              routers.push_back(bp.DeviceID);
          }
          store::BGPRIBPage ribs;
          if (!routers.empty()) {
            auto got = st.ListBGPRIBPathsOfDevicesRange(ctx, routers, as_id, at, after, (*bps)[n - 1].Prefix);
            if (!got) return std::unexpected(got.error());
            ribs = std::move(*got);
          }
          std::unordered_map<std::string_view, uint32_t> text_index;
          text_index.reserve(ribs.Texts.size());
          for (uint32_t t = 0; t < ribs.Texts.size(); ++t) text_index.emplace(ribs.Texts[t], t);
          const std::vector<bgppath::SharedText> shared(ribs.Texts.begin(), ribs.Texts.end());
          // The exit each next hop names, found once a text.
          std::vector<const std::string*> exit_of(ribs.Texts.size(), nullptr);
          std::vector<char> exit_looked(ribs.Texts.size(), 0);
          std::unordered_map<uint64_t, std::pair<size_t, size_t>> runs;  // (prefix, router) -> rows
          for (size_t i = 0; i < ribs.Paths.size();) {
            size_t j = i + 1;
            while (j < ribs.Paths.size() && ribs.Paths[j].Prefix == ribs.Paths[i].Prefix &&
                   ribs.Paths[j].DeviceID == ribs.Paths[i].DeviceID)
              ++j;
            runs.emplace((uint64_t{ribs.Paths[i].Prefix} << 32) | ribs.Paths[i].DeviceID, std::make_pair(i, j));
            i = j;
          }
          auto text_of = [&](const std::string& v) -> uint32_t {
            auto it = text_index.find(v);
            return it == text_index.end() ? 0 : it->second;
          };
          for (size_t i = 0; i < n; ++i) {
            const auto* bp = &(*bps)[i];
            if (!bp->NextHopDeviceID || bp->NextHopDeviceID->empty()) continue;
            const uint32_t pt = text_of(bp->Prefix), dt = text_of(bp->DeviceID);
            if (pt == 0 || dt == 0) continue;
            auto run = runs.find((uint64_t{pt} << 32) | dt);
            if (run == runs.end()) continue;
            const auto [rb, re_end] = run->second;
            cands.clear();
            cands.resize(re_end - rb);
            for (size_t k = rb; k < re_end; ++k) {
              const store::BGPRIBPagePath& e = ribs.Paths[k];
              bgppath::BGPCandidate& c = cands[k - rb];
              CandidateOfPagePath(e, shared, c);
              if (!exit_looked[e.NextHop]) {
                exit_looked[e.NextHop] = 1;
                if (auto m = resolve.find(ribs.Texts[e.NextHop]); m != resolve.end()) exit_of[e.NextHop] = &m->second;
              }
              if (const std::string* exit = exit_of[e.NextHop]) {
                c.NextHopDeviceID = *exit;
                c.IGPCost = costAfter(bp->DeviceID, *exit);
              }
            }
            ptrs.clear();
            for (const auto& c : cands) ptrs.push_back(&c);
            const bgppath::BGPCandidate* best = bgppath::SelectBestPath(ptrs, local_as);
            if (best == nullptr) continue;
            const std::string new_exit(best->NextHopDeviceID.view());
            const std::string& old_exit = *bp->NextHopDeviceID;
            if (new_exit.empty() || new_exit == old_exit) continue;
            tkey key{bp->DeviceID, old_exit, new_exit};
            if (auto x = f.index.find(key); x != f.index.end()) {
              ++f.shifts[x->second].PrefixCount;
              continue;
            }
            HotPotatoShift sh;
            sh.DeviceID = bp->DeviceID;
            sh.OldExitDevice = old_exit;
            sh.NewExitDevice = new_exit;
            sh.OldPeerID = bp->SourcePeerID.value_or("");
            sh.NewPeerID = std::string(best->SourcePeerID.view());
            sh.PrefixCount = 1;
            sh.OldIGPCost = costOf(before, bp->DeviceID, old_exit);
            sh.NewIGPCost = costAfter(bp->DeviceID, new_exit);
            f.index.emplace(std::move(key), f.shifts.size());
            f.shifts.push_back(std::move(sh));
          }
          if (ended) break;
          after = bps->back().Prefix;
        }
      }
      return f;
    };
    // Each range reads on a connection of its own: as many at once as the request has
    // helper slots for, the rest one after the other.
    const store::ReadingWorkers reading = store::TakeReadingWorkers(ctx, std::min(workers, ranges));
    auto parts = runChunked<Result<Found>>(ctx, ranges, walk, reading.workers);
    for (auto& part : parts) {
      if (!part) return std::unexpected(part.error());
      for (auto& sh : part->shifts) {
        tkey key{sh.DeviceID, sh.OldExitDevice, sh.NewExitDevice};
        if (auto x = index.find(key); x != index.end()) {
          out[x->second].PrefixCount += sh.PrefixCount;
          continue;
        }
        index.emplace(std::move(key), out.size());
        out.push_back(std::move(sh));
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
