// An in-memory IS-IS MIB agent for the tests and benchmarks: fixed rows served in
// name order, GETs counted, and walks or GETs of chosen OIDs made to time out.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/isissnmp/mib.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/oid.h"

namespace lantix::isissnmp::testing {

using snmp::client::Packet;
using snmp::client::Value;
using snmp::client::Varbind;
namespace ber = snmp::client::ber;

class FixtureClient final : public snmp::client::SNMPClient {
 public:
  std::vector<Varbind> rows;
  std::set<std::string> timeout_gets;  // GETs naming one of these time out
  std::set<std::string> fail_walks;    // walks of these roots fail after their rows
  std::vector<std::string> walked;
  int gets = 0;

  void Add(std::string name, Value v, uint8_t type = ber::kOctetString) {
    for (auto& r : rows) {
      if (r.Name == name) {
        r.Val = std::move(v), r.Type = type;
        return;
      }
    }
    rows.push_back({std::move(name), type, std::move(v)});
  }
  void Int(std::string name, int64_t v) { Add(std::move(name), v, ber::kInteger); }
  int WalksUnder(const std::string& prefix) const {
    return static_cast<int>(std::count_if(walked.begin(), walked.end(),
                                          [&](const std::string& w) { return w.starts_with(prefix); }));
  }

  Result<Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    ++gets;
    for (const auto& o : oids) {
      if (timeout_gets.contains(o)) return Fail(Code::kDeadlineExceeded, "request timed out");
    }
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
    std::vector<const Varbind*> under;
    for (const auto& r : rows) {
      if (r.Name.starts_with(root + ".")) under.push_back(&r);
    }
    std::sort(under.begin(), under.end(), [](const Varbind* a, const Varbind* b) {
      return snmp::oidNumericCompare(a->Name, b->Name) < 0;
    });
    for (const auto* r : under) {
      if (auto s = fn(*r); !s) return s;
    }
    if (fail_walks.contains(root)) return Fail(Code::kDeadlineExceeded, "request timed out");
    return Ok();
  }
};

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

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The index arcs of a system ID text ("0100.0000.0002" gives "1.0.0.0.0.2").
inline std::string SysIDArcs(const std::string& id) {
  auto b = ParseSystemID(id);
  std::string out;
  for (char ch : *b) out += fmt::format("{}{}", out.empty() ? "" : ".", static_cast<unsigned>(static_cast<uint8_t>(ch)));
  return out;
}

}  // namespace lantix::isissnmp::testing

#include "internal/isis/lsdb.h"

namespace lantix::isissnmp::testing {

// One MIB row: the name, its pass_persist type and the value as the fixture file
// writes it, and the same value for the in-memory agent.
struct MIBRow {
  std::string Name;
  std::string PassType;  // "integer", "gauge", "octet"
  std::string PassValue;
  Varbind VB;
};

// Hex bytes separated by blanks, as snmpd reads a pass_persist octet string.
inline std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char ch : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", ch);
  return out;
}

inline MIBRow IntRow(std::string name, int64_t v) {
  return {name, "integer", std::to_string(v), {name, ber::kInteger, v}};
}
inline MIBRow GaugeRow(std::string name, uint64_t v) {
  return {name, "gauge", std::to_string(v), {name, ber::kGauge32, v}};
}
inline MIBRow OctetRow(std::string name, std::string v) {
  return {name, "octet", Hex(v), {name, ber::kOctetString, std::move(v)}};
}

// The LSP summary and TLV rows of every LSP of `db` (with the LSP ID's length arc),
// TLVs numbered from 1 in order.
inline std::vector<MIBRow> LSPRows(const isis::LSDB& db, const isisOIDSet& o, uint32_t seq_bump = 0) {
  std::vector<MIBRow> out;
  for (const auto& e : db.GetAll()) {
    const auto& l = e.LSP;
    std::string id = fmt::format("{}.8", l.Level);
    for (auto b : l.LSPID.SystemID.Bytes) id += fmt::format(".{}", b);
    id += fmt::format(".{}.{}", l.LSPID.PseudonodeID, l.LSPID.Fragment);
    uint8_t attrs = static_cast<uint8_t>((l.PBit ? 0x80 : 0) | (l.ATTBits & 0x0F) << 3 | (l.OLBit ? 0x04 : 0) |
                                         (l.ISType & 0x03));
    out.push_back(GaugeRow(isisColumnOID(o.LSPSummary, 3) + "." + id, l.SeqNumber + seq_bump));
    out.push_back(IntRow(isisColumnOID(o.LSPSummary, 5) + "." + id, l.Checksum));
    out.push_back(IntRow(isisColumnOID(o.LSPSummary, 6) + "." + id, l.RemainingLifetime));
    out.push_back(IntRow(isisColumnOID(o.LSPSummary, 8) + "." + id, attrs));
    for (size_t i = 0; i < l.TLVs.size(); ++i) {
      std::string ti = fmt::format("{}.{}", id, i + 1);
      out.push_back(IntRow(isisColumnOID(o.LSPTLV, 4) + "." + ti, l.TLVs[i].Type));
      out.push_back(OctetRow(isisColumnOID(o.LSPTLV, 6) + "." + ti,
                             std::string(l.TLVs[i].Value.begin(), l.TLVs[i].Value.end())));
    }
  }
  return out;
}

// The scalars of a seed and its SPF-run counters.
inline std::vector<MIBRow> SeedRows(const isisOIDSet& o, const std::string& sysid_bytes, int is_type, int64_t l1_spf,
                                    int64_t l2_spf) {
  return {IntRow(o.SysAdminState, 1), OctetRow(o.SysID, sysid_bytes), IntRow(o.SysType, is_type),
          GaugeRow(isisSpfRunsOID(o) + ".1", static_cast<uint64_t>(l1_spf)),
          GaugeRow(isisSpfRunsOID(o) + ".2", static_cast<uint64_t>(l2_spf))};
}

inline void Load(FixtureClient& f, const std::vector<MIBRow>& rows) {
  for (const auto& r : rows) f.Add(r.VB.Name, r.VB.Val, r.VB.Type);
}

inline std::string PassPersistText(const std::vector<MIBRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{} {} {}\n", r.Name, r.PassType, r.PassValue);
  return out;
}

}  // namespace lantix::isissnmp::testing
