// The own LSP of a passive speaker: one LSP naming the adjacent router as its only
// neighbour with the maximum metric and the overload bit set, so that nobody
// computes a path through it, and the purge that withdraws it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/time.h"
#include "internal/base/ipaddr.h"
#include "internal/isis/auth.h"
#include "internal/isis/ids.h"
#include "internal/isis/pdu.h"

namespace lantix::isis {

inline constexpr uint16_t kOwnLSPLifetime = 1200;  // seconds
inline constexpr std::chrono::seconds kMinLSPGenerationInterval{5};
inline constexpr uint32_t kMaxWideMetric = 0xFFFFFF;
inline constexpr std::string_view kOwnHostname = "lantix-collector";

struct OriginatedLSPOptions {
  std::function<Time()> now;  // null gives the system clock
};

class OriginatedLSP {
 public:
  // `level` 1 builds level-1 LSPs of IS type 1; any other level builds level-2 LSPs
  // of IS type 3. The next sequence number starts at `seq_number`.
  OriginatedLSP(int level, isis::SystemID system_id, AreaAddress area, uint32_t seq_number = 1,
                OriginatedLSPOptions options = {});

  void SetPeer(isis::SystemID peer);
  void SetSeqNumber(uint32_t next);
  // The address of TLV 132; nothing leaves the TLV out.
  void SetInterfaceIP(std::optional<IPAddr> addr);
  // Null (or an authenticator that is off) signs nothing.
  void SetAuthenticator(std::shared_ptr<const Authenticator> auth);

  // The next sequence number.
  uint32_t SeqNumber() const;

  // Nothing when the last successful origination is less than 5 s old, or when
  // building or signing fails. Otherwise the LSP sysid.00-00 with lifetime 1200, the
  // next sequence number, P and ATT 0, OL set, and TLVs 1, 129 (0xCC, 0x8E), 22 (the
  // peer with metric 0xFFFFFF, once the peer is known), 137 "lantix-collector" and
  // 132 (when set), signed; `Raw` holds the signed bytes. Advances the sequence number.
  std::optional<LSP> OriginateLSP();

  // The purge of the own LSP: lifetime 0, the next sequence number (not advanced),
  // no TLVs but the authentication one. Not subject to the 5 s spacing.
  std::optional<LSP> OriginatePurgeLSP();

 private:
  std::optional<LSP> Build(bool purge) const;  // with mu_ held

  const int level_;
  const isis::SystemID system_id_;
  const AreaAddress area_;
  std::function<Time()> now_;

  mutable std::mutex mu_;
  isis::SystemID peer_;
  uint32_t seq_;
  std::optional<Time> last_origination_;
  std::optional<IPAddr> interface_ip_;
  std::shared_ptr<const Authenticator> auth_;
};

}  // namespace lantix::isis
