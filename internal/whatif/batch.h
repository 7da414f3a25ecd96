// Which single failure hurts most: every link, every router or every BGP peer of a
// protocol instance failed in turn and ranked by what it cuts off. Links and routers
// are judged structurally on the undirected graph of all areas together (one
// low-link search gives every bridge, every separating router and the size of each
// cut); BGP peers by the peer-failure re-selection, one peer per call.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/answer_list.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/paths/model.h"

namespace lantix::store {
class Store;
}

namespace lantix::whatif {

struct FailureAssessmentRow {
  std::string EntityType;  // "link", "node", "bgp_peer"
  std::string EntityID, EntityLabel;
  int64_t UnreachableDevices = 0;
  // Ascending, links and routers only: the first within the answer's list bound, the
  // flag set when more were cut off than listed (UnreachableDevices counts them all).
  std::vector<std::string> UnreachableDeviceLabels;
  bool UnreachableDeviceLabelsTruncated = false;
};
void to_json(nlohmann::ordered_json& j, const FailureAssessmentRow& v);

// One row per up link of the model's routed areas (each ID once, none touching a
// collector), in link order. A device pair joined by two or more up links in one area
// never cuts anything off; its links in different areas are one connection, so a
// pair joined only that way is judged as one link and each of its links reports the
// cut. The cut-off side is the smaller one (the destination's on equal sizes);
// collectors are never counted.
// Its workers are the request's of `ctx`; once it ends the rows are incomplete (the
// caller tells by ctx.Err()). The same for each assessment below.
std::vector<FailureAssessmentRow> assessAllLinks(const paths::PerAreaData& m, size_t workers = 0,
                                                 const Context& ctx = Context::Background());

// One row per non-collector device of the model's routed areas: the routers of the
// largest connected part (before any failure) that are no longer in the largest
// connected part once it is gone. Among equal sizes the part holding the smallest
// device ID is the largest, and a part of the former largest one is preferred.
std::vector<FailureAssessmentRow> assessAllNodes(const paths::PerAreaData& m, size_t workers = 0,
                                                 const Context& ctx = Context::Background());

// Rows that cut something off, most first; equal counts by label, then ID.
std::vector<FailureAssessmentRow> rankRows(std::vector<FailureAssessmentRow> rows);

// The ranked rows as the answer lists them: the first within the bound, each as its
// JSON record (cut-off labels included), with how many rows cut something off.
struct RankedAssessment {
  std::vector<std::string> results;
  size_t total = 0;
  bool truncated = false;
};
// The answer of assessAllLinks / assessAllNodes ranked and cut, made without holding
// every row's labels: the rows are ranked from their counts, and labels are built only
// for the rows listed. The same records as rankRows over the listing form, cut.
RankedAssessment assessAllLinksRanked(const paths::PerAreaData& m, size_t workers = 0, ListBound bound = {},
                                      const Context& ctx = Context::Background());
RankedAssessment assessAllNodesRanked(const paths::PerAreaData& m, size_t workers = 0, ListBound bound = {},
                                      const Context& ctx = Context::Background());
// Rows already ranked, cut the same way.
RankedAssessment listRanked(const std::vector<FailureAssessmentRow>& ranked, ListBound bound = {});

struct BGPPeerAssessment {
  std::vector<FailureAssessmentRow> rows;  // ranked
  std::string notice;
};
// An instance (or its domain) that does not exist is kNotFound; every other failure,
// a failing peer simulation included, is kInternal and fails the whole assessment.
Result<BGPPeerAssessment> assessAllBGPPeers(const Context& ctx, store::Store& st, const std::string& pi_id, Time at,
                                            size_t workers = 0);

inline constexpr const char* kBatchBGPNotice =
    "Batch BGP peer-failure assessment is not evaluated at this time — no full-RIB history (history_mode='full') "
    "recorded for the scope.";

}  // namespace lantix::whatif
