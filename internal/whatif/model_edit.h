// The "after" model of a what-if question: a copy of the loaded per-area model that
// the mutations rewrite. The copy shares every graph and the device tables with its
// source and takes its own copy of a graph, or of the tables, only when a mutation
// writes it, so a question about one link copies one area. The source (which can hold
// the topology cache's own graphs) is never written, except that resolving the links
// of a question may load further areas into it before it is copied.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/paths/model.h"
#include "internal/whatif/mutation.h"

namespace lantix::store {
class Store;
struct TopologyGraph;
}  // namespace lantix::store

namespace lantix::whatif {

// The two devices of a mutated link, in the link's own orientation.
struct DevicePair {
  std::string src, dst;
};
using DevicePairs = std::unordered_map<std::string, DevicePair>;

// The copy: shared graphs and device tables, an empty memo, no topology cache.
std::unique_ptr<paths::PerAreaData> clonePerAreaData(const paths::PerAreaData& m);

// Writes to a copy: each graph is copied on its first write, the device tables on
// theirs. Every write clears the copy's shortest-path memo.
class ModelEditor {
 public:
  explicit ModelEditor(paths::PerAreaData& m) : m_(m) {}
  paths::PerAreaData& model() { return m_; }
  // The area's graph for writing, or nullptr when the model has none.
  store::TopologyGraph* graph(const std::string& area);
  paths::PerAreaData::DeviceTables& tables() { return m_.mutableDeviceTables(); }
  // How many graphs this editor copied (tests and benchmarks).
  size_t copiedGraphs() const { return owned_.size(); }

  // Where the model's links are: (area, position in that graph's link list), in area
  // order and then list order, by link ID and by the unordered pair of their devices.
  // Built on first use over every graph; links only ever come at the end of a list,
  // and those added through addLink are entered, so positions stay right and a list
  // of edits costs time in proportion to the links it touches.
  using LinkPlace = std::pair<std::string, size_t>;
  const std::vector<LinkPlace>& linksWithID(const std::string& id);
  const std::vector<LinkPlace>& linksJoining(const std::string& a, const std::string& b);
  // The links with the device at either end.
  const std::vector<LinkPlace>& linksAt(const std::string& device);
  // The area's graph holds a device of that ID (an index per area, built on first use).
  bool graphHasDevice(const std::string& area, const std::string& device);
  // Appends to the area's graph (which must exist), keeping the indexes.
  void addLink(const std::string& area, store::Link link);
  void addDevice(const std::string& area, store::Device device);
  // Takes the device out of the area's device list.
  void removeDevice(const std::string& area, const std::string& device);

 private:
  void indexLinks();
  static std::string pairKey(const std::string& a, const std::string& b);

  paths::PerAreaData& m_;
  std::map<std::string, std::shared_ptr<store::TopologyGraph>> owned_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::vector<LinkPlace>> byID_, byPair_, byDevice_;
  std::unordered_map<std::string, std::unordered_set<std::string>> devices_;
  const std::vector<LinkPlace> none_;
};

// The link ID a hypothetical link gets: "hyp-" the first eight characters of each
// device ID and the mutation's index.
std::string hypotheticalLinkID(const std::string& source, const std::string& target, size_t index);

void applyLinkFailure(ModelEditor& ed, const std::string& link_id, const std::string& src, const std::string& dst);
void applyNodeFailure(ModelEditor& ed, const std::string& device_id);
// A new cost of 0 or less leaves its direction as it was: only the positive values of
// a change are written.
void applyCostChange(ModelEditor& ed, const std::string& link_id, const std::string& direction, int64_t new_forward,
                     int64_t new_reverse, const std::string& src, const std::string& dst);
void applyHypotheticalNode(ModelEditor& ed, const SimulationMutation& m);
void applyHypotheticalLink(ModelEditor& ed, size_t index, const SimulationMutation& m);

// Applies the (expanded) list: every hypothetical node first, then every topology
// change in list order. Returns the failed devices (the node failures).
std::set<std::string> applyMutations(paths::PerAreaData& copy, const std::vector<SimulationMutation>& mutations,
                                     const DevicePairs& pairs);

// The device pair of every link failure and cost change whose link is found, in the
// model's graphs or in the store; a link of an area outside the model loads that area
// (and the other areas of its protocol instance) into the model. Never fails.
DevicePairs resolveLinkDevicePairs(const Context& ctx, store::Store& st, paths::PerAreaData& m,
                                   const std::vector<SimulationMutation>& mutations, Time at,
                                   const logging::Logger& log);

// Reasons of a mutation that names something that does not exist (it has no effect).
inline constexpr const char* kUnknownLinkReason = "link not found: ";
inline constexpr const char* kUnknownDeviceReason = "device not found: ";
inline constexpr const char* kUnknownAreaReason = "area not in the simulated topology: ";

// The mutations of the (expanded) list that change nothing because what they name does
// not exist, in list order, each with its reason and the identifier: a link failure or
// cost change whose link neither the model nor the store holds (no pair), a node
// failure of a device neither the model, the list's hypothetical devices nor the store
// knows, a hypothetical link into an area the model has no graph for. One store read
// per such node failure.
std::vector<SkippedMutation> unknownMutationTargets(const Context& ctx, store::Store& st,
                                                    const paths::PerAreaData& model,
                                                    const std::vector<SimulationMutation>& mutations,
                                                    const DevicePairs& pairs);

// Loads the areas into the model with their labels, types and protocols (live
// graphs from the store, or the snapshots nearest `at`). Failed reads only skip.
void expandPerAreaData(const Context& ctx, store::Store& st, paths::PerAreaData& m, const std::set<std::string>& areas,
                       Time at, const logging::Logger& log);

}  // namespace lantix::whatif
