// Layer-3 VPN VRFs with their route targets and the customer services grouped from
// them, pseudowires, and the VPWS wires and VPLS instances grouped from those, as the
// SNMP poller stores them per provider-edge router.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

// One route target of a VRF.
struct MPLSL3VPNRT {
  std::string RTValue;
  int16_t RTType = 0;  // import 1, export 2, both 3
  std::string AddressFamily{};
};

// One PE's observation of a VRF, keyed by device and VRF name.
struct MPLSL3VPNVRF {
  std::string ID;
  std::string NetworkID;
  std::string AreaID;
  std::string DeviceID;
  std::string VRFName;
  std::string RD;
  std::string Description;
  int16_t OperStatus = 0;   // up 1, down 2
  int16_t AdminStatus = 0;  // up 1, down 2, testing 3
  int32_t ActiveInterfaces = 0;
  int32_t AssociatedInterfaces = 0;
  std::optional<int64_t> RouteCount;
  std::vector<MPLSL3VPNRT> RouteTargets;
  Time FirstSeen{};
  Time LastSeen{};
  Time UpdatedAt{};
};

struct MPLSL3VPNVRFFilter {
  std::string DeviceID;
  std::string L3VPN;   // a VRF name, matched exactly
  std::string Status;  // "", "up", "down"; anything else keeps nothing
  int Limit = 0;       // 0 or less: 100
  int Offset = 0;
};

struct MPLSL3VPNSite {
  std::string DeviceID;
  std::string VRFName;
  std::string RD;
  std::string Role;  // "mesh", "hub", "spoke"
  int16_t OperStatus = 0;
  std::optional<int64_t> RouteCount;
};

// A customer service: VRFs joined through shared route-target values.
struct MPLSL3VPN {
  std::string Name;
  std::string Topology;  // "mesh", "hub-spoke"
  std::vector<std::string> RouteTargets;
  int SiteCount = 0;
  std::optional<int64_t> TotalRoutes;
  int16_t OperStatus = 0;
  std::vector<MPLSL3VPNSite> Sites;
};

void to_json(nlohmann::ordered_json& j, const MPLSL3VPNRT& v);
void to_json(nlohmann::ordered_json& j, const MPLSL3VPNVRF& v);
void to_json(nlohmann::ordered_json& j, const MPLSL3VPNSite& v);
void to_json(nlohmann::ordered_json& j, const MPLSL3VPN& v);

// One PE's observation of a pseudowire, keyed by device and the agent's row index.
struct MPLSPseudowire {
  std::string ID;
  std::string NetworkID;
  std::string AreaID;
  std::string DeviceID;
  int64_t PWIndex = 0;
  int64_t PWID = 0;
  int16_t PWType = 0;   // IANA type; ethernet tagged 4, ethernet 5, 0 not negotiated
  int16_t PSNType = 0;  // mpls 1
  std::optional<int16_t> Owner;  // manual 1, maintenance protocol 2
  std::string PeerAddr;
  std::string PeerDeviceID;
  std::string Name;
  std::string Descr;
  int16_t AdminStatus = 0;
  int16_t OperStatus = 0;
  std::optional<int16_t> InboundOperStatus;
  std::optional<int16_t> OutboundOperStatus;
  int16_t MIBSource = 0;  // 1 PW-STD-MIB, 2 CISCO-IETF-PW-MIB
  Time FirstSeen{};
  Time LastSeen{};
  Time UpdatedAt{};
};

struct MPLSPseudowireFilter {
  std::string DeviceID;
  int64_t PWID = 0;    // 0: any
  std::string Status;  // "", "up", "down"; anything else keeps nothing
  int Limit = 0;       // 0 or less: 100
  int Offset = 0;
};

struct VPWSEndpoint {
  std::string DeviceID;
  std::string PeerAddr;
  std::string Name;
  int16_t OperStatus = 0;
};

// A point-to-point service: two mutually peered rows, or one row alone (half wire).
struct VPWSWire {
  std::string Name;
  int64_t PWID = 0;
  std::string Signaling;  // "static", "ldp", "unknown"
  VPWSEndpoint Endpoints[2];
  int16_t OperStatus = 0;
  bool HalfWire = false;
};

struct VPLSSite {
  std::string DeviceID;
  std::string Name;
  int PeerCount = 0;
  int UpCount = 0;
  int16_t OperStatus = 0;
};

struct VPLSInstance {
  std::string Name;
  int64_t PWID = 0;
  std::string Signaling;
  std::string Topology;  // "mesh", "partial", "unknown"
  std::vector<VPLSSite> Sites;
  int16_t OperStatus = 0;
};

void to_json(nlohmann::ordered_json& j, const MPLSPseudowire& v);
void to_json(nlohmann::ordered_json& j, const VPWSEndpoint& v);
void to_json(nlohmann::ordered_json& j, const VPWSWire& v);
void to_json(nlohmann::ordered_json& j, const VPLSSite& v);
void to_json(nlohmann::ordered_json& j, const VPLSInstance& v);

class MPLSVPNStore {
 public:
  virtual ~MPLSVPNStore() = default;

  // ---- L3VPN VRFs ----
  // Deduplicates by (device, VRF name), the last record winning at the first one's
  // place; writes in statements that commit one by one and returns the rows written.
  // A failed statement returns the count of those before it with the error.
  virtual Result<int64_t> UpsertL3VPNVRFs(const Context& ctx, const std::vector<MPLSL3VPNVRF>& vrfs) = 0;
  // Replaces every route target of one VRF atomically; an empty list clears them.
  virtual Status ReplaceVRFRTs(const Context& ctx, const std::string& vrf_id,
                               const std::vector<MPLSL3VPNRT>& rts) = 0;
  virtual Result<int64_t> RemoveStaleL3VPNVRFs(const Context& ctx, const std::string& device_id, Time cutoff) = 0;
  // The page (no route targets) and the number of rows that passed the filters.
  virtual Result<std::pair<std::vector<MPLSL3VPNVRF>, int64_t>> ListL3VPNVRFs(
      const Context& ctx, const std::string& network_id, const MPLSL3VPNVRFFilter& filter) = 0;
  virtual Result<std::vector<MPLSL3VPNVRF>> ListL3VPNVRFsByDevice(const Context& ctx,
                                                                 const std::string& device_id) = 0;
  // With its route targets; the wrapped cause is ErrNoRows() when no row has the ID.
  virtual Result<MPLSL3VPNVRF> GetL3VPNVRF(const Context& ctx, const std::string& vrf_id) = 0;
  virtual Status SetDeviceL3VPNPE(const Context& ctx, const std::string& device_id, bool pe) = 0;
  // The network's services, recomputed from its VRFs on every call.
  virtual Result<std::vector<MPLSL3VPN>> ListL3VPNs(const Context& ctx, const std::string& network_id) = 0;

  // ---- pseudowires ----
  virtual Result<int64_t> UpsertMPLSPseudowires(const Context& ctx, const std::vector<MPLSPseudowire>& pws) = 0;
  virtual Result<int64_t> RemoveStaleMPLSPseudowires(const Context& ctx, const std::string& device_id,
                                                     Time cutoff) = 0;
  virtual Result<std::pair<std::vector<MPLSPseudowire>, int64_t>> ListMPLSPseudowires(
      const Context& ctx, const std::string& network_id, const MPLSPseudowireFilter& filter) = 0;
  virtual Result<std::vector<MPLSPseudowire>> ListMPLSPseudowiresByDevice(const Context& ctx,
                                                                         const std::string& device_id) = 0;
  // The wrapped cause is ErrNoRows() when no row has the ID.
  virtual Result<MPLSPseudowire> GetMPLSPseudowire(const Context& ctx, const std::string& pw_id) = 0;
  virtual Status SetDevicePWCapable(const Context& ctx, const std::string& device_id, bool capable) = 0;
  // Services recomputed from the network's pseudowire rows; empty lists when none.
  virtual Result<std::vector<VPWSWire>> ListVPWSWires(const Context& ctx, const std::string& network_id) = 0;
  virtual Result<std::vector<VPLSInstance>> ListVPLSInstances(const Context& ctx,
                                                             const std::string& network_id) = 0;
};

}  // namespace lantix::store
