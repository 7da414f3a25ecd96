/*
 * Maps neighbour states to display text. The switch has no default, so a value outside the
 * enumerators falls through to the numeric form: 9 gives "Unknown(9)".
 */
#include "internal/ospf/neighbor.h"

#include <fmt/format.h>

namespace lantix::ospf {

std::string String(NeighborState state) {
  switch (state) {
    case NeighborState::kDown:
      return "Down";
    case NeighborState::kAttempt:
      return "Attempt";
    case NeighborState::kInit:
      return "Init";
    case NeighborState::kTwoWay:
      return "2-Way";
    case NeighborState::kExStart:
      return "ExStart";
    case NeighborState::kExchange:
      return "Exchange";
    case NeighborState::kLoading:
      return "Loading";
    case NeighborState::kFull:
      return "Full";
  }
  return fmt::format("Unknown({})", static_cast<int>(state));
}

}  // namespace lantix::ospf
