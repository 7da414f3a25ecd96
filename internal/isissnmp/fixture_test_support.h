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
