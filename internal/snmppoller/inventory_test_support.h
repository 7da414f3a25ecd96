// Shared by the inventory passes' agent tests: a client that forwards to a real session
// and records what was asked (and can cut a walk part-way), and the rewrite of a
// pass_persist fixture file between polls.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/snmp/client/client.h"

namespace lantix::snmppoller::testing {

class RecordingClient final : public snmp::client::SNMPClient {
 public:
  explicit RecordingClient(snmp::client::SNMPClient& c) : c_(c) {}
  Result<snmp::client::Packet> Get(const Context& ctx, const std::vector<std::string>& oids) override {
    ++gets;
    return c_.Get(ctx, oids);
  }
  // With `failAfter` at N ≥ 0, a walk (every walk, or only that of `failRoot` when set)
  // delivers its first N cells and then fails, as an agent that stops answering.
  Status BulkWalk(const Context& ctx, const std::string& root, const snmp::client::WalkFunc& fn) override {
    walks.push_back(root);
    if (failAfter < 0 || (!failRoot.empty() && root != failRoot)) return c_.BulkWalk(ctx, root, fn);
    int n = 0;
    return c_.BulkWalk(ctx, root, [&](const snmp::client::Varbind& v) -> Status {
      if (n++ == failAfter) return Fail(Code::kUnavailable, "timeout");
      return fn(v);
    });
  }
  void Reset() {
    gets = 0;
    walks.clear();
  }
  int gets = 0;
  std::vector<std::string> walks;
  int failAfter = -1;
  std::string failRoot;

 private:
  snmp::client::SNMPClient& c_;
};

// Replaces the fixture whole, so the agent reads it again at its next request.
inline void ServeFixture(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

}  // namespace lantix::snmppoller::testing
