// The records of the IS-IS level-1 bootstrap hand-off: the child references a parent
// recorder hands its level-1 areas to, their acknowledgements, the completion request
// and its result, and the result of converting parents completed in the older form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

inline constexpr std::string_view kISISBootstrapManaged = "managed";
inline constexpr std::string_view kISISBootstrapOperator = "operator";

struct ISISBootstrapChildRef {
  std::string Area;               // "level-1:" and the canonical area address
  std::string AreaID;             // the area row of that label
  std::string CollectorConfigID;  // the child's stored collector record
  int64_t ConfigVersion = 0;      // as the recorder last saw it
  std::string ManagementSource;   // "managed" or "operator"
};

struct ISISBootstrapChildAck : ISISBootstrapChildRef {
  Time LastSeen{};  // when the child last refreshed its coverage of the area
};

struct ISISBootstrapHandoffRequest {
  std::string ParentConfigID;
  int64_t ExpectedParentConfigVersion = 0;
  std::string GenerationID;
  Time HandoffStartedAt{};  // database clock
  std::string HomeAreaID;   // the parent's level-2 area
  std::vector<ISISBootstrapChildRef> Children;
};

struct ISISBootstrapHandoffResult {
  Time CompletedAt{};
  int64_t NewConfigVersion = 0;
  int64_t CoverageDeleted = 0;
};

struct ISISBootstrapOwnershipTransferResult {
  int TransferredParents = 0;
  int TransferredChildren = 0;
  int PendingParents = 0;
  std::vector<std::string> Issues;  // "parent <id>: <error>"
};

// The two steps of the hand-off that a parent recorder drives.
class ISISBootstrapStore {
 public:
  virtual ~ISISBootstrapStore() = default;
  // The children that are valid recorders of their area and covered it after
  // `started`, in the order given; nothing is written.
  virtual Result<std::vector<ISISBootstrapChildAck>> ListISISBootstrapChildAcks(
      const Context& ctx, const std::string& parent_id, Time started,
      const std::vector<ISISBootstrapChildRef>& children) = 0;
  virtual Result<ISISBootstrapHandoffResult> CompleteISISBootstrapHandoff(const Context& ctx,
                                                                          const ISISBootstrapHandoffRequest& req) = 0;
};

}  // namespace lantix::store
