/*
 * Turns a protocol word into a collector that callers can use without knowing its type. New maps
 * the word to an enumerator, builds the matching collector, and wraps it in an adapter that passes
 * the common calls on. Display settings are handed over while building, but the two hooks only
 * when Run starts.
 */
#include "internal/collector/instance.h"

#include <fmt/format.h>

#include "internal/collector/isisc/collector.h"
#include "internal/collector/ospfv2/collector.h"
#include "internal/collector/ospfv3/collector.h"

namespace lantix::collector {

Result<Protocol> ProtocolFor(std::string_view word) {
  // The comparison is exact, so "OSPFv3" or a trailing space falls through to the error.
  if (word == "ospfv3") return Protocol::kOSPFv3;
  if (word == "isis") return Protocol::kISIS;
  if (word == "ospfv2" || word == "ospf" || word.empty()) return Protocol::kOSPFv2;
  return Fail(Code::kInvalid,
              fmt::format("collector.protocol_instance.protocol: unknown protocol \"{}\" (want ospfv2, ospfv3 or isis)",
                          word));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kOSPFv2: return "ospfv2";
    case Protocol::kOSPFv3: return "ospfv3";
    case Protocol::kISIS: return "isis";
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return "unknown";
}

namespace {

// Puts one protocol's collector behind Instance. The collectors differ only in how
// their hooks and display are set, which the traits below hide.
template <typename C, Protocol P>
class Adapter final : public Instance {
 public:
  explicit Adapter(std::shared_ptr<C> c) : c_(std::move(c)) {}

  Protocol protocol() const override { return P; }
  void SetDisplay(bool display) override { c_->SetDisplay(display); }
  Status Run(const Context& ctx) override {
    // Callers assign the hooks after New has returned, so they are read here and not in the
    // constructor. One assigned after this point is not passed on.
    c_->SetOnDataPublished(onDataPublished);
    c_->SetStatusFunc(statusF);
    return c_->Run(ctx);
  }

 private:
  std::shared_ptr<C> c_;
};

}  // namespace

Result<std::unique_ptr<Instance>> New(const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> bus,
                                      logging::Logger logger, Options options) {
  auto protocol = ProtocolFor(cfg.Collector.ProtocolInstance.Protocol);
  if (!protocol) return Fail(protocol.error());
  std::unique_ptr<Instance> out;
  switch (*protocol) {
    case Protocol::kOSPFv2: {
      // The logger and bus are moved in each case, which is sound because a single case runs per
      // call.
      auto c = ospfv2::Collector::New(cfg, options.json, std::move(logger), std::move(bus));
      c->SetDisplayStream(options.display_stream);
      out = std::make_unique<Adapter<ospfv2::Collector, Protocol::kOSPFv2>>(std::move(c));
      break;
    }
    case Protocol::kOSPFv3: {
      auto c = ospfv3::CollectorV3::NewV3(cfg, options.json, std::move(logger), std::move(bus));
      c->SetDisplayStream(options.display_stream);
      out = std::make_unique<Adapter<ospfv3::CollectorV3, Protocol::kOSPFv3>>(std::move(c));
      break;
    }
    case Protocol::kISIS: {
      auto c = isisc::NewISISCollector(cfg, std::move(bus), std::move(logger));
      // Only this constructor function reports an error, so only this case can fail once the word
      // is accepted.
      if (!c) return Fail(c.error());
      (*c)->SetJSON(options.json);
      (*c)->SetDisplayStream(options.display_stream);
      out = std::make_unique<Adapter<isisc::ISISCollector, Protocol::kISIS>>(std::move(*c));
      break;
    }
  }
  out->SetDisplay(options.display);
  return out;
}

}  // namespace lantix::collector
