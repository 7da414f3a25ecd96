// One interface for every link-state collector a process runs (OSPFv2, OSPFv3 and
// IS-IS over GRE) and the one factory that builds the right one from a collector
// configuration. The `collector` command and the collector manager both hold
// collectors only through `Instance`.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"

namespace lantix::collector {

enum class Protocol { kOSPFv2, kOSPFv3, kISIS };

// The collector a configuration's `protocol_instance.protocol` selects: exactly
// "ospfv3" → OSPFv3, "isis" → IS-IS, "ospfv2", "ospf" or empty → OSPFv2. Any other
// word is refused (Invalid) with a message that names it.
Result<Protocol> ProtocolFor(std::string_view word);
// "ospfv2", "ospfv3" or "isis".
std::string_view ProtocolName(Protocol p);

struct Options {
  // The console display prints JSON documents instead of text.
  bool json = false;
  // Print the topology on every extraction (the `collector` command turns it on).
  bool display = false;
  // Where the display goes; standard output when null.
  std::ostream* display_stream = nullptr;
};

class Instance {
 public:
  virtual ~Instance() = default;

  virtual Protocol protocol() const = 0;
  // Brings the tunnel and packet I/O up, runs until `ctx` is cancelled and shuts the
  // tasks down. The hooks below are taken when Run starts.
  virtual Status Run(const Context& ctx) = 0;
  virtual void SetDisplay(bool display) = 0;

  // Called after every topology extraction that may publish and after an empty
  // topology went out.
  std::function<void()> onDataPublished;
  // Receives the collector's run status: "running" when the adjacency is up,
  // "degraded" when it is lost.
  std::function<void(const std::string&)> statusF;
};

// Builds the collector of `cfg`'s protocol from a loaded, defaulted and validated
// configuration. A null bus gives the no-op bus. Touches no socket, tunnel or task.
// Errors: an unknown protocol word; an IS-IS configuration whose NET or interface
// address does not parse.
Result<std::unique_ptr<Instance>> New(const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> bus,
                                      logging::Logger logger, Options options = {});

}  // namespace lantix::collector
