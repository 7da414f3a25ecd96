// OSPFv2 and OSPFv3 discovery from one router's MIBs over SNMP: what an adjacency
// with the router would have shown (router ID, border flags, areas and their import
// types, neighbours, one link-state database per area rebuilt from the raw LSAs the
// router lists), without forming one and without writing anything to the router.
//
// OSPFv2 reads OSPF-MIB: the area-scope LSAs from ospfLsdbAdvertisement, and the
// AS-External LSAs from ospfExtLsdbTable as well, since agents list type-5 LSAs
// there only (frr does); those go into every area that is neither stub nor NSSA, as
// the OSPFv3 AS-scope LSAs do. OSPFv3 reads OSPFv3-MIB's area, AS and link scopes and
// the IPv6 rows of IP-MIB's ipAddressTable.
//
// Table walks are tolerant: the rows received before a failure count; only the LSDB
// walks report truncation, per area. No state survives a run but the caller's
// WalkTuning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/client/client.h"
#include "internal/topology/topology.h"

namespace lantix::ospfsnmp {

// One area's rebuilt database, for topology extraction, counting and finding the
// area's border routers. Every call extracts anew from the current database.
class AreaLSDB {
 public:
  virtual ~AreaLSDB() = default;
  virtual size_t Count() const = 0;
  virtual std::vector<topology::ABRInfo> ExtractABRs() const = 0;
  virtual topology::Topology ExtractTopology(std::string_view area_id) const = 0;
};

class v2LSDB final : public AreaLSDB {
 public:
  explicit v2LSDB(std::unique_ptr<ospf::v2::LSDB> db) : db(std::move(db)) {}
  size_t Count() const override;
  std::vector<topology::ABRInfo> ExtractABRs() const override;
  topology::Topology ExtractTopology(std::string_view area_id) const override;
  std::unique_ptr<ospf::v2::LSDB> db;
};

class v3LSDB final : public AreaLSDB {
 public:
  explicit v3LSDB(std::unique_ptr<ospf::v3::LSDB> db) : db(std::move(db)) {}
  size_t Count() const override;
  std::vector<topology::ABRInfo> ExtractABRs() const override;
  topology::Topology ExtractTopology(std::string_view area_id) const override;
  std::unique_ptr<ospf::v3::LSDB> db;
};

struct DiscoveredNeighbor {
  std::string RouterID;
  std::string IPAddress;
  int64_t State = 0;   // the MIB's state number, 8 full; 0 when no state row was read
  std::string AreaID;  // empty when not known
};

struct OSPFDiscoveryResult {
  std::string RouterID;
  bool IsABR = false;
  bool IsASBR = false;
  std::vector<std::string> Areas;                    // in the order of the area walk
  std::map<std::string, std::string> AreaTypes;      // "normal", "stub", "nssa" (OSPFv2 only)
  std::vector<DiscoveredNeighbor> Neighbors;
  std::map<std::string, std::shared_ptr<AreaLSDB>> AreaLSDBs;
  std::optional<std::map<int, std::string>> IfIPv6Map;      // OSPFv3: ifIndex to IPv6 address
  std::optional<std::map<std::string, int>> NbrIfIndexMap;  // OSPFv3: router ID to ifIndex
  std::map<std::string, bool> LSDBTruncatedAreas;
  std::optional<std::map<std::string, int64_t>> AreaLSACounts;  // once an LSA was installed
  // OSPFv2: type-5 rows an agent listed under a stub or NSSA area, dropped, per area.
  std::map<std::string, int64_t> DroppedExternalRows;
};

// OSPF-MIB objects.
inline constexpr std::string_view kOspfRouterID = ".1.3.6.1.2.1.14.1.1.0";
inline constexpr std::string_view kOspfAreaBdrRtrStatus = ".1.3.6.1.2.1.14.1.4.0";
inline constexpr std::string_view kOspfASBdrRtrStatus = ".1.3.6.1.2.1.14.1.5.0";
inline constexpr std::string_view kOspfAreaID = ".1.3.6.1.2.1.14.2.1.1";
inline constexpr std::string_view kOspfImportAsExtern = ".1.3.6.1.2.1.14.2.1.3";
inline constexpr std::string_view kOspfLsdbType = ".1.3.6.1.2.1.14.4.1.2";
inline constexpr std::string_view kOspfLsdbAdvertisement = ".1.3.6.1.2.1.14.4.1.8";
inline constexpr std::string_view kOspfIfAreaID = ".1.3.6.1.2.1.14.7.1.3";
inline constexpr std::string_view kOspfNbrRtrID = ".1.3.6.1.2.1.14.10.1.3";
inline constexpr std::string_view kOspfNbrState = ".1.3.6.1.2.1.14.10.1.6";
inline constexpr std::string_view kOspfExtLsdbAdvertisement = ".1.3.6.1.2.1.14.12.1.7";
// Walk-tuning keys of the whole-table walks (a scoped walk uses the area ID).
inline constexpr const char* kV2AreaAllKey = "__v2_area_all__";
inline constexpr const char* kV2ExtKey = "__v2_ext__";
inline constexpr const char* kV3AreaAllKey = "__v3_area_all__";
inline constexpr const char* kV3ASKey = "__v3_as__";

// OSPFv3-MIB and IP-MIB objects.
inline constexpr std::string_view kOspfv3RouterID = ".1.3.6.1.2.1.191.1.1.1.0";
inline constexpr std::string_view kOspfv3AreaBdrRtrStatus = ".1.3.6.1.2.1.191.1.1.4.0";
inline constexpr std::string_view kOspfv3ASBdrRtrStatus = ".1.3.6.1.2.1.191.1.1.5.0";
inline constexpr std::string_view kOspfv3AreaImportAsExtern = ".1.3.6.1.2.1.191.1.2.1.2";
inline constexpr std::string_view kOspfv3AreaSPFRuns = ".1.3.6.1.2.1.191.1.2.1.3";
inline constexpr std::string_view kOspfv3AsLsdbAdvertisement = ".1.3.6.1.2.1.191.1.3.1.7";
inline constexpr std::string_view kOspfv3AreaLsdbAdvertisement = ".1.3.6.1.2.1.191.1.4.1.8";
inline constexpr std::string_view kOspfv3LinkLsdbAdvertisement = ".1.3.6.1.2.1.191.1.5.1.9";
inline constexpr std::string_view kOspfv3IfAreaID = ".1.3.6.1.2.1.191.1.7.1.3";
inline constexpr std::string_view kOspfv3NbrAddress = ".1.3.6.1.2.1.191.1.9.1.5";
inline constexpr std::string_view kOspfv3NbrState = ".1.3.6.1.2.1.191.1.9.1.8";
inline constexpr std::string_view kIPAddressIfIndexV6 = ".1.3.6.1.2.1.4.34.1.3.2.16";
inline constexpr std::string_view kIPAddressIfIndexV6Zoned = ".1.3.6.1.2.1.4.34.1.3.4.20";

// One discovery run against `c` (opened and closed by the caller). `tuning` may be
// null; `scoped` restricts the area-scope LSDB walks to those areas. An error means no
// result at all.
Result<OSPFDiscoveryResult> DiscoverOSPFTuned(const Context& ctx, snmp::client::SNMPClient& c,
                                              snmp::WalkTuning* tuning, const std::vector<std::string>& scoped,
                                              const logging::Logger& log);
Result<OSPFDiscoveryResult> DiscoverOSPF(const Context& ctx, snmp::client::SNMPClient& c,
                                         const std::vector<std::string>& scoped, const logging::Logger& log);
Result<OSPFDiscoveryResult> DiscoverOSPFv3Tuned(const Context& ctx, snmp::client::SNMPClient& c,
                                                snmp::WalkTuning* tuning, const std::vector<std::string>& scoped,
                                                const logging::Logger& log);
Result<OSPFDiscoveryResult> DiscoverOSPFv3(const Context& ctx, snmp::client::SNMPClient& c,
                                           const std::vector<std::string>& scoped, const logging::Logger& log);

// The router's areas (in walk order) and their import types; the ABR crawler's probe.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> discoverAreas(
    const Context& ctx, snmp::client::SNMPClient& c, const logging::Logger& log);
std::vector<std::string> discoverV3Areas(const Context& ctx, snmp::client::SNMPClient& c,
                                         const logging::Logger& log);

// 24-byte linkless router-LSAs of the metadata-only fallback; empty for a router ID
// that ipToUint32 reads as 0.
std::vector<uint8_t> buildMinimalRouterLSA(std::string_view router_id);
std::vector<uint8_t> buildMinimalV3RouterLSA(std::string_view router_id);

}  // namespace lantix::ospfsnmp
