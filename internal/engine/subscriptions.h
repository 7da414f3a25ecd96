// Reading the area identity out of a per-area bus subject, and the crash guard that
// wraps the engine's bus handlers.
#pragma once

#include <string>
#include <string_view>

#include "internal/bus/bus.h"
#include "internal/logging/logging.h"

namespace lantix::engine {

// The hierarchy part of a subject such as
// "lantix.lsdb.core.65000.backbone.ospfv2-1-ipv4.area-0.0.0.0".
struct SubjectProtocol {
  std::string network;
  std::string asn;
  std::string domain;
  std::string protocol;
  std::string processID;
  std::string addressFamily;
  friend bool operator==(const SubjectProtocol&, const SubjectProtocol&) = default;
};

// Parts are taken by position and never fail: a missing part is empty; a missing
// protocol part means "ospfv2", process "1", family "ipv4", and the missing tail of
// "protocol-process-family" defaults the same way.
SubjectProtocol parseSubjectProtocol(std::string_view subject);

// Calls `handler` so that an exception costs only the message in hand: it is logged
// at error with the label, the subject and the stack.
bus::Handler safeHandler(logging::Logger log, std::string label, bus::Handler handler);

}  // namespace lantix::engine
