// An in-memory agent of fixed MIB rows and valid LSAs for the discovery tests.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/ospf/fletcher.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/snmp/client/client.h"

namespace lantix::ospfsnmp::testing {

using snmp::client::Packet;
using snmp::client::Value;
using snmp::client::Varbind;
namespace ber = snmp::client::ber;

// An agent serving fixed rows in the order given; walks of `fail_root` fail after
// `fail_after` of its rows.
class FixtureClient final : public snmp::client::SNMPClient {
 public:
  std::vector<Varbind> rows;
  std::string fail_root;
  int fail_after = 0;
  std::vector<std::string> walked;
  bool fail_get = false;  // every GET times out

  // Replaces the value of a row (adds it when missing).
  void Set(const std::string& name, Value v, uint8_t type = ber::kOctetString) {
    for (auto& r : rows) {
      if (r.Name == name) {
        r.Val = std::move(v), r.Type = type;
        return;
      }
    }
    Add(name, std::move(v), type);
  }
  int WalksOf(const std::string& root) const {
    int n = 0;
    for (const auto& w : walked) n += w == root;
    return n;
  }

  void Add(std::string name, Value v, uint8_t type = ber::kOctetString) {
    rows.push_back({std::move(name), type, std::move(v)});
  }
  Result<Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    if (fail_get) return Fail(Code::kDeadlineExceeded, "request timed out");
    Packet p;
    for (const auto& o : oids) {
      Varbind vb{o, ber::kNoSuchObject, {}};
      for (const auto& r : rows) {
        if (r.Name == o) vb = r;
      }
      p.Variables.push_back(vb);
    }
    return p;
  }
  Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
    walked.push_back(root);
    int n = 0;
    for (const auto& r : rows) {
      if (!r.Name.starts_with(root + ".")) continue;
      if (root == fail_root && n++ >= fail_after) return Fail(Code::kDeadlineExceeded, "request timed out");
      if (auto s = fn(r); !s) return s;
    }
    return Ok();
  }
};

inline std::string Bytes(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A valid OSPFv2 LSA of `type` (router-LSAs linkless, others a 4-byte mask and a
// 12-byte tail) with a correct checksum.
inline std::vector<uint8_t> V2LSA(uint8_t type, uint32_t lsid, uint32_t adv, uint32_t seq = 0x80000001) {
  std::vector<uint8_t> b(type == 1 ? 24 : 36, 0);
  b[1] = 1, b[2] = 0x02, b[3] = type;
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(lsid >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(adv >> (24 - 8 * i));
    b[12 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  }
  b[18] = 0, b[19] = static_cast<uint8_t>(b.size());
  if (type != 1) b[20] = b[21] = b[22] = 0xff;  // mask /24
  uint16_t ck = ospf::FletcherChecksum(b, ospf::kLSAChecksumOffset);
  b[16] = static_cast<uint8_t>(ck >> 8), b[17] = static_cast<uint8_t>(ck);
  return b;
}

inline std::string Lsdb(const std::string& area, int type, const std::string& lsid, const std::string& adv) {
  return fmt::format("{}.{}.{}.{}.{}", kOspfLsdbAdvertisement, area, type, lsid, adv);
}

// A client handing every call to a fixture the test keeps.
class SharedClient final : public snmp::client::SNMPClient {
 public:
  explicit SharedClient(FixtureClient* f) : f_(f) {}
  Result<Packet> Get(const Context& ctx, const std::vector<std::string>& oids) override { return f_->Get(ctx, oids); }
  Status BulkWalk(const Context& ctx, const std::string& root, const snmp::client::WalkFunc& fn) override {
    return f_->BulkWalk(ctx, root, fn);
  }

 private:
  FixtureClient* f_;
};

}  // namespace lantix::ospfsnmp::testing
