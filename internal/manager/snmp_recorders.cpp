// The SNMP-mode OSPF and IS-IS recorders behind the manager's SNMP seam, and the
// EIGRP registrations the SNMP poller records.
#include "internal/isissnmp/collector.h"
#include "internal/manager/manager.h"
#include "internal/ospfsnmp/collector.h"

namespace lantix::manager {
namespace {

// The manager's per-address slots as the collector's poll semaphore.
class Slots final : public ospfsnmp::PollSemaphore {
 public:
  explicit Slots(std::shared_ptr<PollSlots> s) : s_(std::move(s)) {}
  bool Acquire(const Context& ctx) override { return s_->Acquire(ctx); }
  void Release() override { s_->Release(); }

 private:
  std::shared_ptr<PollSlots> s_;
};

class OSPFSNMPRecorder final : public Recorder {
 public:
  explicit OSPFSNMPRecorder(std::unique_ptr<ospfsnmp::DiscoveryCollector> c) : c_(std::move(c)) {}
  Status Run(const Context& ctx) override {
    c_->onStatus = onStatus;
    c_->onDataPublished = onDataPublished;
    return c_->Run(ctx);
  }

 private:
  std::unique_ptr<ospfsnmp::DiscoveryCollector> c_;
};

class ISISSNMPRecorder final : public Recorder {
 public:
  explicit ISISSNMPRecorder(std::unique_ptr<isissnmp::ISISDiscoveryCollector> c) : c_(std::move(c)) {}
  Status Run(const Context& ctx) override {
    c_->onStatus = onStatus;
    c_->onDataPublished = onDataPublished;
    return c_->Run(ctx);
  }

 private:
  std::unique_ptr<isissnmp::ISISDiscoveryCollector> c_;
};

}  // namespace

void UseISISSNMPDiscovery(Recorders& r, store::Store& st, std::shared_ptr<bus::MessageBus> bus) {
  auto other = r.snmp;
  // IS-IS recorders share no poll limit: the slots are not taken.
  r.snmp = [other, &st, bus](SNMPKind kind, const DiscoveryConfig& cfg, std::shared_ptr<PollSlots> slots,
                             logging::Logger log) -> Result<std::unique_ptr<Recorder>> {
    if (kind != SNMPKind::kISIS) return other(kind, cfg, std::move(slots), std::move(log));
    auto c = std::make_unique<isissnmp::ISISDiscoveryCollector>(cfg, bus, &st, std::move(log));
    return std::unique_ptr<Recorder>(new ISISSNMPRecorder(std::move(c)));
  };
}

void UseOSPFSNMPDiscovery(Recorders& r, store::Store& st, std::shared_ptr<bus::MessageBus> bus) {
  auto isis = r.snmp;
  r.snmp = [isis, &st, bus](SNMPKind kind, const DiscoveryConfig& cfg, std::shared_ptr<PollSlots> slots,
                            logging::Logger log) -> Result<std::unique_ptr<Recorder>> {
    if (kind != SNMPKind::kOSPF) return isis(kind, cfg, std::move(slots), std::move(log));
    auto c = std::make_unique<ospfsnmp::DiscoveryCollector>(cfg, bus, &st, std::move(log));
    if (slots) c->semaphore = std::make_shared<Slots>(std::move(slots));
    return std::unique_ptr<Recorder>(new OSPFSNMPRecorder(std::move(c)));
  };
}

void UseEigrpSNMPPoller(Recorders& r) {
  // Nothing runs here: the seeds' targets exist (the starter made them) and the poller
  // picks the recorder up from its row.
  r.eigrp = [](const EigrpRecorderConfig&) -> Status { return Ok(); };
}

}  // namespace lantix::manager
