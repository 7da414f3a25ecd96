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

 private:
  paths::PerAreaData& m_;
  std::map<std::string, std::shared_ptr<store::TopologyGraph>> owned_;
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

// Loads the areas into the model with their labels, types and protocols (live
// graphs from the store, or the snapshots nearest `at`). Failed reads only skip.
void expandPerAreaData(const Context& ctx, store::Store& st, paths::PerAreaData& m, const std::set<std::string>& areas,
                       Time at, const logging::Logger& log);

}  // namespace lantix::whatif
