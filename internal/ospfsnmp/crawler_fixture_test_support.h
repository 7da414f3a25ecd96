// A small OSPF domain of fixture agents for the crawler tests: r3 (10.0.0.3) in area
// 1, r2 (10.0.0.2) the ABR of areas 0 and 1, r1 (10.0.0.1) the ABR of areas 0 and 2,
// r4 (10.0.0.4) in area 2. Each holds the
// router-LSAs of its areas, the ABRs with the border bit; every router answers at its
// router ID and at its interface addresses (the LSDBs name the latter).
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/ospfsnmp/crawler.h"
#include "internal/ospfsnmp/fixture_test_support.h"
#include "internal/snmp/ospf_mib.h"

namespace lantix::ospfsnmp::testing {

inline uint32_t Quad(const std::string& s) { return snmp::ipToUint32(s); }

struct P2P {
  std::string peer;   // neighbour router ID
  std::string local;  // this end's address
  uint16_t metric = 10;
};

// A router-LSA with its point-to-point links and their transit networks as stubs.
inline std::vector<uint8_t> RouterLSA(const std::string& rid, bool border, const std::vector<P2P>& links,
                                      uint32_t seq = 0x80000001) {
  std::vector<uint8_t> b(24, 0);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  for (const auto& l : links) {
    put32(Quad(l.peer)), put32(Quad(l.local));
    b.push_back(1), b.push_back(0), b.push_back(static_cast<uint8_t>(l.metric >> 8)),
        b.push_back(static_cast<uint8_t>(l.metric));
  }
  const uint32_t id = Quad(rid);
  b[1] = 1, b[2] = 0x02, b[3] = 1;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    b[12 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  }
  b[18] = static_cast<uint8_t>(b.size() >> 8), b[19] = static_cast<uint8_t>(b.size());
  b[20] = border ? 0x01 : 0x00;
  b[22] = 0, b[23] = static_cast<uint8_t>(links.size());
  uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
  b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
  return b;
}

inline std::string IPBytes(const std::string& dotted) {
  uint32_t v = Quad(dotted);
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// The four routers' LSAs by area.
struct DomainLSAs {
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> areas;  // area -> rid -> LSA
  DomainLSAs() {
    areas["0.0.0.1"]["10.0.0.3"] = RouterLSA("10.0.0.3", false, {{"10.0.0.2", "10.0.23.3"}});
    areas["0.0.0.1"]["10.0.0.2"] = RouterLSA("10.0.0.2", true, {{"10.0.0.3", "10.0.23.2"}});
    areas["0.0.0.0"]["10.0.0.2"] = RouterLSA("10.0.0.2", true, {{"10.0.0.1", "10.0.12.2"}});
    areas["0.0.0.0"]["10.0.0.1"] = RouterLSA("10.0.0.1", true, {{"10.0.0.2", "10.0.12.1"}});
    areas["0.0.0.2"]["10.0.0.1"] = RouterLSA("10.0.0.1", true, {{"10.0.0.4", "10.0.14.1"}});
    areas["0.0.0.2"]["10.0.0.4"] = RouterLSA("10.0.0.4", false, {{"10.0.0.1", "10.0.14.4"}});
  }
};

// One router's agent: router ID, area table, SPF counters, the LSDBs of its areas.
inline void FillRouter(FixtureClient& c, const std::string& rid, const std::vector<std::string>& areas,
                       const DomainLSAs& lsas, bool border) {
  c.rows.clear();
  c.Add(std::string(kOspfRouterID), IPBytes(rid), ber::kIpAddress);
  c.Add(std::string(kOspfAreaBdrRtrStatus), int64_t{border ? 1 : 2}, ber::kInteger);
  for (const auto& a : areas) c.Add(fmt::format("{}.{}", kOspfAreaID, a), IPBytes(a), ber::kIpAddress);
  for (const auto& a : areas) c.Add(fmt::format("{}.{}", kOspfImportAsExtern, a), int64_t{1}, ber::kInteger);
  for (const auto& a : areas) c.Add(fmt::format("{}.{}", snmp::kOSPFv2SPFRunsColumn, a), uint64_t{5}, ber::kCounter32);
  for (const auto& a : areas) {
    for (const auto& [adv, lsa] : lsas.areas.at(a)) c.Add(Lsdb(a, 1, adv, adv), Bytes(lsa));
  }
}

// The four agents; an address listed in `unreachable` (or unknown) times out.
class Domain {
 public:
  Domain() { Reset(); }
  void Reset() {
    FillRouter(agents["10.0.0.1"], "10.0.0.1", {"0.0.0.0", "0.0.0.2"}, lsas, true);
    FillRouter(agents["10.0.0.2"], "10.0.0.2", {"0.0.0.0", "0.0.0.1"}, lsas, true);
    FillRouter(agents["10.0.0.3"], "10.0.0.3", {"0.0.0.1"}, lsas, false);
    FillRouter(agents["10.0.0.4"], "10.0.0.4", {"0.0.0.2"}, lsas, false);
  }
  void SetSpfRuns(const std::string& addr, const std::string& area, uint64_t v) {
    agents[addr].Set(std::string(snmp::kOSPFv2SPFRunsColumn) + "." + area, v, ber::kCounter32);
  }
  void DropLSDB(const std::string& addr, const std::string& area) {
    auto& rows = agents[addr].rows;
    std::erase_if(rows, [&](const Varbind& vb) {
      return vb.Name.starts_with(std::string(kOspfLsdbAdvertisement) + "." + area + ".");
    });
  }
  CrawlClientFactory Factory() {
    return [this](const Context&, const std::string& address, const snmp::DiscoveryConfig&,
                  std::optional<ClientTiming>) -> Result<std::unique_ptr<snmp::client::SNMPClient>> {
      std::lock_guard l(mu);
      ++connects[address];
      std::string rid = alias.contains(address) ? alias.at(address) : address;
      if (unreachable.contains(rid) || silent.contains(address) || !agents.contains(rid)) {
        auto dead = std::make_unique<FixtureClient>();
        dead->fail_get = true;
        return std::unique_ptr<snmp::client::SNMPClient>(std::move(dead));
      }
      return std::unique_ptr<snmp::client::SNMPClient>(std::make_unique<SharedClient>(&agents[rid]));
    };
  }

  DomainLSAs lsas;
  std::map<std::string, FixtureClient> agents;
  // Interface addresses to the router ID answering there.
  const std::map<std::string, std::string> alias = {{"10.0.23.3", "10.0.0.3"}, {"10.0.23.2", "10.0.0.2"},
                                                     {"10.0.12.2", "10.0.0.2"}, {"10.0.12.1", "10.0.0.1"},
                                                     {"10.0.14.1", "10.0.0.1"}, {"10.0.14.4", "10.0.0.4"}};
  std::set<std::string> unreachable;  // router IDs silent at every address
  std::set<std::string> silent;       // single addresses that do not answer
  std::mutex mu;
  std::map<std::string, int> connects;
};

}  // namespace lantix::ospfsnmp::testing
