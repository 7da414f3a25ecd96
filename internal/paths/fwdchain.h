// The forwarding-chain model: every router's own route decision toward one address
// (longest prefix, then administrative distance, route type and metric over its stub,
// summary and external routes), walked hop by hop from the source, rendered as a path
// with each router's route, up to seven equal-cost variants and a caveat.
//
// Distances come from the request model's memoised searches over the compiled area
// graphs: a router's distance to an advertiser and its first hops toward it are read
// off one search towards that advertiser (over the transposed graph), so a walk costs
// one search per distinct (area, advertiser), never one per visited router, and no
// adjacency is built per request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/paths/chain.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"

namespace lantix::paths {

// The model the path requests use (stateless, shared).
ForwardingChains* forwardingChainModel();

// The areas of a protocol instance (the store's list, or a test's).
using InstanceAreaLister = std::function<Result<std::vector<std::string>>(const std::string& instance)>;

struct chainPrefixRow {
  IPPrefix pfx;     // masked
  std::string dev;  // stub or interface owner, or the summary's advertising router
  int64_t cost = 0;
};

struct chainExtRow {
  IPPrefix pfx;
  const store::ExternalRoute* ext = nullptr;
};

struct chainCandidate {
  std::string areaID, adv, routeType, prefix;
  int rank = 0;
  int64_t metric = 0;
  int ad = 0;
  bool selfOwned = false, localExternal = false;
  std::string fwdVia;
  int64_t viaDist = 0;  // distance to the device a type-2 external is reached through
};

struct hopDecision {
  std::string Prefix, RouteType;
  int64_t Metric = 0;
  int AD = 0;
  std::vector<std::string> AreaIDs, Advertisers, NextHops;
  bool SelfOwned = false;
  int Rank = 0;
  bool LocalExternal = false;
  std::string Unmodelled, Reason;
  std::map<std::string, std::string> areaOf;  // next hop -> area it was computed in
};

struct chainWalk {
  std::vector<std::string> devices;
  std::vector<std::shared_ptr<const hopDecision>> decisions;
  std::vector<std::string> followed;
  bool complete = false;
  std::string terminated;
};

// The context of one request (or of one prefix chain).
class chainCtx final : public ChainContext {
 public:
  chainCtx(const PerAreaData& m, std::string protocol);

  // Index building.
  void addRows(const std::vector<store::InterAreaRoute>& summaries, std::vector<store::ExternalRoute> externals);
  // ASBR summaries: how each area reaches an ASBR of another area.
  void addASBRSummaries(std::vector<store::ASBREntry> entries);
  void classifyInstances(const InstanceAreaLister& list, const std::vector<std::string>& areas);
  // Prefix mode: adds the interface networks; false when a row makes the index unusable
  // or no interface owns the target.
  bool indexPrefixInterfaces(const std::vector<store::Interface>& rows, const std::string& target);

  // Decisions and walks.
  std::optional<hopDecision> decideHop(const std::string& device, const IPAddr& dest);
  std::pair<std::string, std::string> unmodelledAt(const std::string& device, const IPAddr& dest) const;
  std::optional<chainWalk> walk(const std::string& src, const IPAddr& dest, const std::string& destDevice, int budget,
                                const std::map<int, std::string>& overrides);
  PathInfo renderWalk(const chainWalk& w, bool anchored);
  std::vector<chainWalk> chainVariants(const chainWalk& w, const IPAddr& dest, const std::string& destDevice);
  std::optional<PathInfo> chainPathInfo(const std::string& src, const std::string& dst, const IPAddr& dest);
  std::string chainCaveat(const chainWalk& w, const PathInfo& p) const;
  struct computability {
    std::optional<IPAddr> address;
    std::string kind, code;
  };
  computability isChainComputable(const std::string& src, const std::string& dst);
  std::string refusalDetailFor(const std::string& device, const IPAddr& dest) const;
  ChainAnswer chainOrSPF(const std::string& from, const std::string& to, std::optional<PathInfo> spf) override;

  // Link chosen for a directed device pair in an area: (link ID, cost), or none.
  std::optional<std::pair<std::string, int64_t>> resolveLink(const std::string& area, const std::string& from,
                                                             const std::string& to);

  // Distinct searches this context asked of the model (one per (area, target)).
  size_t searches() const { return searched_.size(); }

  // State (read by the walks; set while building).
  const PerAreaData& pag;
  std::string detectedProtocol;
  store::ADConfig adConfig;
  std::set<std::string> collectorDevices, incompletePI, unsupportedPI, virtualLinkAreas;
  bool summaryReadFailed = false;
  std::string prefixTarget;
  std::set<std::string> prefixOwners;

 private:
  void addStub(const std::string& area, const IPPrefix& p, const std::string& dev, int64_t cost, bool keepLower);
  std::vector<chainCandidate> candidatesAt(const std::string& device, const IPAddr& dest, int plen,
                                           const std::vector<std::string>& areas);
  std::optional<chainCandidate> externalCandidate(const std::string& area, const std::string& device,
                                                  const chainExtRow& row);
  hopDecision selectCandidate(const std::string& device, std::vector<chainCandidate> cands);
  void sortNextHops(std::vector<std::string>* hops) const;
  int64_t distTo(const std::string& area, const std::string& from, const std::string& to);
  std::vector<std::string> firstHops(const std::string& area, const std::string& from, const std::string& to);
  int areaAD(const std::string& area) const;
  std::string displayName(const std::string& device) const;
  std::string areaText(const std::string& area) const;
  const std::string& fwdAddrOwner(const std::string& addr);
  // Whether another router of one of the device's areas originates `prefix` as an NSSA
  // route (so the device's own AS-external LSA for it is a translation).
  bool translatedBy(const std::string& device, const std::string& prefix) const;
  // Whether two areas belong to one protocol instance (one AS-external flooding scope).
  bool sameInstance(const std::string& a, const std::string& b) const;

  static std::string key(const std::string& area, const IPAddr& addr, int bits);

  std::unordered_map<std::string, std::vector<chainPrefixRow>> stubIdx_, iaIdx_;
  std::unordered_map<std::string, std::vector<chainExtRow>> extIdx_;
  std::unordered_map<std::string, std::vector<chainExtRow>> asExtIdx_;  // AS-external rows of every area, by prefix
  std::vector<int> plens_;  // descending
  std::vector<store::ExternalRoute> externals_;
  std::unordered_map<std::string, std::vector<store::ASBREntry>> asbrIdx_;     // "area|ASBR ID" -> summaries
  std::unordered_map<std::string, std::set<std::string>> nssaOrigins_;       // prefix -> "area|device"
  std::set<std::string> searched_;
  std::optional<std::unordered_map<std::string, std::string>> ifaceOwners_;
  std::unordered_map<std::string, std::map<std::pair<std::string, std::string>, std::pair<std::string, int64_t>>>
      linkIdx_;
};

// Builds a context from rows already read (the prefix chain and tests).
std::unique_ptr<chainCtx> chainCtxFromRows(const PerAreaData& m, const std::string& protocol,
                                           const std::vector<store::InterAreaRoute>& summaries,
                                           std::vector<store::ExternalRoute> externals);

// The prefix chain over rows already read (see ForwardingChains::prefixForwardingChain).
std::optional<PathInfo> prefixForwardingChainWith(const InstanceAreaLister& list, const FwdAddrInput& in,
                                                  const std::string& prefix, const std::string& protocol,
                                                  const std::vector<store::ExternalRoute>& externals,
                                                  bool externals_failed, const PathResult& winner);

// True when an address family's instance can carry the address.
bool chainAFCarries(const std::string& family, const IPAddr& addr);

}  // namespace lantix::paths
