/*
 * Decides whether a received packet comes from the one router at the far end of a tunnel. Accept
 * takes its verdict from Admit, then counts and logs a refusal after Admit's lock is released. The
 * binding made by a Hello is what later packets are measured against.
 */
#include "internal/collector/common/p2p_peer.h"

#include "internal/base/time.h"
#include "internal/ospf/dotted.h"

namespace lantix::collector::common {

PointToPointPeer::Verdict PointToPointPeer::Admit(const IPAddr& src, uint32_t router_id, bool hello,
                                                  const std::function<bool(uint32_t)>& known) {
  // The wire layer hands out IPv4 sources unmapped; unmapping here keeps a mapped
  // source that reached us another way the same router.
  const IPAddr from = Unmap(src);
  if (address_ && from != Unmap(*address_)) return Verdict::kOtherSource;
  std::lock_guard lock(mu_);
  if (router_id_ && (*router_id_ != router_id || from != source_)) {
    // Runs under mu_, so known must not call back into this object. A null known lets the first
    // mismatch release the binding.
    if (known && known(*router_id_)) return Verdict::kOtherRouter;
    // The packet that releases the binding is itself admitted, but only a Hello sets a new one
    // below.
    router_id_.reset();
  }
  if (hello) {
    router_id_ = router_id;
    source_ = from;
  }
  return Verdict::kPeer;
}

bool PointToPointPeer::Accept(const IPAddr& src, uint32_t router_id, int type, bool hello,
                              const std::function<bool(uint32_t)>& known, wire::WarnThrottle& warn) {
  const Verdict verdict = Admit(src, router_id, hello, known);
  if (verdict == Verdict::kPeer) return true;
  dropped_.fetch_add(1);
  const std::string rid = ospf::Uint32ToDottedDecimal(router_id);
  // The key joins source and router ID, so each such pair is throttled on its own.
  auto v = warn.Allow("stranger " + wire::AddrText(src) + "/" + rid, lantix::Now());
  if (v.allowed) {
    log_.Warn(verdict == Verdict::kOtherSource
                  ? "dropping " + protocol_ + " packet from a source other than the configured peer"
                  : "dropping " + protocol_ + " packet from a router other than the tunnel's neighbor",
              {logging::String("src", wire::AddrText(src)), logging::String("router_id", rid), logging::Int("type", type),
               logging::String("peer", wire::AddrText(address_)), logging::Int("suppressed", v.suppressed)});
  }
  return false;
}

std::optional<uint32_t> PointToPointPeer::RouterID() const {
  std::lock_guard lock(mu_);
  return router_id_;
}

}  // namespace lantix::collector::common
