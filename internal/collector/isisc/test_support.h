// Test support for the IS-IS collector: a scripted wire that plays the router, a bus
// that keeps what is published, and builders of the router's PDUs.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/bus.h"
#include "internal/collector/isisc/collector.h"
#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/packetio_test_support.h"
#include "internal/config/collector.h"
#include "internal/isis/checksum.h"
#include "internal/isis/pdu.h"
#include "internal/isis/reachability.h"
#include "internal/isis/tlv.h"
#include "internal/isis/tlvs.h"

namespace lantix::collector::isisc::testing {

namespace lisis = lantix::isis;
using wire::testing::BuildIPv4;
using wire::testing::IP;

// The router's end of the wire: frames queued by the test come out of Next as
// captured IPv4 packets from the router's underlay address; every PDU the collector
// sends is kept.
class ScriptedWire final : public isisPacketIO {
 public:
  ScriptedWire(lantix::IPAddr local, lantix::IPAddr remote) : local_(local), remote_(remote) {}

  // Waits at most 50 ms, so a receive loop regains control often enough to notice that its run has
  // ended. Closing wins over queued frames: once closed_ is set, whatever is left in in_ is not
  // delivered.
  Result<wire::Packet> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return closed_ || !in_.empty(); });
    if (closed_) return Fail(Code::kUnavailable, "closed");
    if (in_.empty()) return Fail(Code::kDeadlineExceeded, "read time-out");
    // Kept in a member rather than a local, so the bytes outlive this call. The next delivered
    // frame overwrites them.
    current_ = std::move(in_.front());
    in_.pop_front();
    return wire::Packet(wire::kLinkTypeRaw, current_);
  }
  Status Send(std::span<const uint8_t> pdu) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Code::kUnavailable, "closed");
    sent_.emplace_back(pdu.begin(), pdu.end());
    // Next and WaitSent wait on the same condition variable for different things, so waking a
    // single waiter could pick the wrong one.
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Queues `pdu` behind a GRE header 0x00FE from the router.
  void Inject(std::span<const uint8_t> pdu) { InjectGRE(wire::EncodeGREISIS(pdu)); }
  // Takes a complete GRE packet, so a test can also deliver headers that Inject would not build.
  // The packet runs from remote_ to local_, the direction of the router's traffic.
  void InjectGRE(std::span<const uint8_t> gre) {
    auto ip = BuildIPv4(remote_, local_, wire::kIPProtocolGRE, gre, next_id_++);
    std::lock_guard lock(mu_);
    in_.push_back(std::move(ip));
    cv_.notify_all();
  }

  // Returns a copy taken under the lock, so a test can walk it while the collector goes on
  // sending.
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until a sent PDU satisfies `pred`; returns it, or nothing after `timeout`.
  template <typename Pred>
  std::optional<std::vector<uint8_t>> WaitSent(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                               size_t from = 0) {
    // `pred` runs with mu_ held and must not call back into this object, which would lock the
    // mutex a second time. A PDU sent before the call also counts, because the condition is tested
    // before the first wait.
    std::unique_lock lock(mu_);
    std::optional<std::vector<uint8_t>> found;
    cv_.wait_for(lock, timeout, [&] {
      // Starting at `from` skips older PDUs: take SentCount() before triggering something, pass it
      // here, and only what was sent afterwards can match.
      for (size_t i = from; i < sent_.size(); ++i) {
        if (pred(sent_[i])) {
          found = sent_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  lantix::IPAddr local_, remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<uint8_t> current_;
  std::vector<std::vector<uint8_t>> sent_;
  bool closed_ = false;
  uint16_t next_id_ = 1;
};

struct Published {
  std::string subject;
  nlohmann::json body;
};

// Keeps every publication.
class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    std::lock_guard lock(mu_);
    // Parsing with exceptions turned off: text that is not JSON is kept as a discarded value
    // instead of throwing into the publisher, so the publication still counts.
    got_.push_back({std::string(subject), nlohmann::json::parse(data, nullptr, false)});
    cv_.notify_all();
    return {};
  }
  // Subscriptions are refused, as this bus only records; tests read publications through On and
  // WaitOn.
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kUnavailable, "not supported");
  }
  void Close() override {}

  std::vector<Published> On(const std::string& subject) {
    std::lock_guard lock(mu_);
    std::vector<Published> out;
    for (const auto& p : got_) {
      if (p.subject == subject) out.push_back(p);
    }
    return out;
  }
  // Waits until `n` publications on `subject` satisfy `pred`.
  template <typename Pred>
  std::vector<Published> WaitOn(const std::string& subject, size_t n, Pred pred,
                                std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
    // As in ScriptedWire, `pred` runs under the lock. On a time-out the matches found so far are
    // returned, so the caller has to check the size against `n`.
    std::unique_lock lock(mu_);
    std::vector<Published> out;
    cv_.wait_for(lock, timeout, [&] {
      // The condition is evaluated again at every wake-up and collects from the beginning; without
      // clearing, earlier matches would be counted twice.
      out.clear();
      for (const auto& p : got_) {
        if (p.subject == subject && pred(p.body)) out.push_back(p);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> got_;
};

inline config::CollectorConfig TestConfig(const std::string& id, const std::string& level = "level-2") {
  config::CollectorConfig cfg;
  cfg.Collector.ID = id;
  cfg.Collector.Network = "lab";
  cfg.Collector.AutonomousSystem = 65000;
  cfg.Collector.RoutingDomain = "core";
  cfg.Collector.ProtocolInstance.Protocol = "isis";
  cfg.Collector.ProtocolInstance.ProcessID.value = "1";
  // Area 49.0001 is the one that RouterIIH and RouterLSP announce, so the collector and the
  // scripted router share an area.
  cfg.ISIS.NET = "49.0001.1921.6800.1001.00";
  cfg.ISIS.Level = level;
  cfg.ISIS.Interface.Name = "isis-test";
  cfg.ISIS.Interface.IP = "198.18.254.1/30";
  cfg.GRE.Manage = false;
  cfg.GRE.Local = "127.0.0.1";
  cfg.GRE.Remote = "127.0.0.2";
  cfg.GRE.TTL = 255;
  cfg.Logging.Format = "json";
  // Comes after the assignments, so that the defaults are applied to a configuration already
  // holding this test's values.
  cfg.ApplyISISDefaults();
  return cfg;
}

// Both helpers dereference the parse result at once, so they are meant for well-formed literals:
// six bytes as 0000.0000.0001 for a system ID, with a suffix such as .00-00 for an LSP ID.
inline lisis::SystemID Sys(const char* text) { return *lisis::ParseSystemID(text); }
inline lisis::LSPID LID(const char* text) { return *lisis::ParseLSPID(text); }

// Shared tail of the PDU builders: `fn` encodes into a scratch buffer and returns the length used,
// then the buffer is signed if asked and cut to size. A failed encoding marks the test as failed
// and yields an empty vector.
inline std::vector<uint8_t> Marshal(const std::function<Result<size_t>(std::span<uint8_t>)>& fn,
                                    const lisis::Authenticator* auth = nullptr) {
  std::vector<uint8_t> buf(4096);
  auto n = fn(buf);
  EXPECT_TRUE(n.has_value());
  if (!n) return {};
  size_t len = *n;
  if (auth) {
    // Signing gets the whole buffer along with the used length and returns a length of its own, so
    // the trimming has to wait until after it.
    auto s = auth->Sign(buf, len);
    EXPECT_TRUE(s.has_value());
    if (s) len = *s;
  }
  buf.resize(len);
  return buf;
}

// The router's point-to-point IIH; without TLV 240 unless `adj` is given.
inline std::vector<uint8_t> RouterIIH(const lisis::SystemID& router, uint16_t hold,
                                      const lisis::Authenticator* auth = nullptr,
                                      std::optional<lisis::P2PAdjState> adj = std::nullopt) {
  lisis::P2PIIH iih;
  // Circuit type 2 announces a level-2-only circuit, in line with TestConfig's default level.
  iih.CircuitType = 2;
  iih.SourceID = router;
  iih.HoldingTime = hold;
  iih.LocalCircuitID = 1;
  std::vector<lisis::AreaAddress> areas{lisis::AreaAddress{{0x49, 0x00, 0x01}}};
  iih.TLVs.push_back(*lisis::MarshalAreaAddressesTLV(areas));
  const uint8_t nlpid[] = {lisis::kNLPIDIPv4};
  iih.TLVs.push_back(*lisis::MarshalProtocolsSupportedTLV(nlpid));
  // The other host of the /30 that TestConfig gives the collector's interface, so both ends sit in
  // one subnet.
  const lantix::IPAddr addr[] = {*lantix::ParseIPAddr("198.18.254.2")};
  iih.TLVs.push_back(*lisis::MarshalIPInterfaceAddressTLV(addr));
  if (adj) iih.TLVs.push_back(lisis::MarshalP2PAdjStateTLV(*adj));
  return Marshal([&](std::span<uint8_t> b) { return lisis::MarshalP2PIIH(b, iih); }, auth);
}

// TLV 22 with one neighbour (pseudonode 0) at `metric`, no sub-TLVs.
inline lisis::TLV ExtIS(const lisis::SystemID& nbr, uint32_t metric) {
  // The value is 11 bytes: six of system ID, one of pseudonode number, three of metric and one of
  // sub-TLV length.
  std::vector<uint8_t> v(nbr.Bytes.begin(), nbr.Bytes.end());
  v.push_back(0);
  // The metric goes out as 24 bits, high byte first: 1000 becomes 00 03 E8. Bits above the 24th
  // are dropped.
  v.push_back(static_cast<uint8_t>(metric >> 16));
  v.push_back(static_cast<uint8_t>(metric >> 8));
  v.push_back(static_cast<uint8_t>(metric));
  v.push_back(0);
  return *lisis::MakeTLV(lisis::kTLVExtISReachability, v);
}

// A router's LSP with hostname, area, protocols and IS neighbours.
inline std::vector<uint8_t> RouterLSP(int level, const lisis::LSPID& id, uint32_t seq, const std::string& hostname,
                                      const std::vector<std::pair<lisis::SystemID, uint32_t>>& nbrs,
                                      uint16_t lifetime = 1000, const lisis::Authenticator* auth = nullptr) {
  lisis::LSP lsp;
  lsp.Level = level;
  lsp.RemainingLifetime = lifetime;
  lsp.LSPID = id;
  lsp.SeqNumber = seq;
  // The IS type is a two-bit field in which 1 stands for a level-1 router and 3 for a level-2
  // router.
  lsp.ISType = level == 1 ? 1 : 3;
  std::vector<lisis::AreaAddress> areas{lisis::AreaAddress{{0x49, 0x00, 0x01}}};
  // Lifetime 0 makes the LSP a purge, which carries none of these TLVs; `hostname` and `nbrs` then
  // have no effect.
  if (lifetime != 0) {
    lsp.TLVs.push_back(*lisis::MarshalAreaAddressesTLV(areas));
    const uint8_t nlpid[] = {lisis::kNLPIDIPv4};
    lsp.TLVs.push_back(*lisis::MarshalProtocolsSupportedTLV(nlpid));
    lsp.TLVs.push_back(*lisis::MarshalHostnameTLV(hostname));
    for (const auto& [n, m] : nbrs) lsp.TLVs.push_back(ExtIS(n, m));
  }
  return Marshal([&](std::span<uint8_t> b) { return lisis::MarshalLSP(b, lsp); }, auth);
}

// The defaults claim the whole LSP-ID space; a narrower range gives one CSNP out of a set. Range
// and entries are passed on unchecked here, which lets tests build contradictory ones, such as an
// entry outside the range.
inline std::vector<uint8_t> RouterCSNP(int level, const lisis::SystemID& router,
                                       const std::vector<lisis::SNPEntry>& entries, uint64_t start = 0,
                                       uint64_t end = ~uint64_t{0}, const lisis::Authenticator* auth = nullptr) {
  lisis::CSNP c;
  c.Level = level;
  // Pseudonode number 0 names the router itself as the source.
  c.SourceID = lisis::NodeID{router, 0};
  c.StartLSPID = lisis::LSPID::FromUint64(start);
  c.EndLSPID = lisis::LSPID::FromUint64(end);
  c.Entries = entries;
  return Marshal([&](std::span<uint8_t> b) { return lisis::MarshalCSNP(b, c); }, auth);
}

// Unlike a CSNP, a PSNP has no range: it speaks only of the LSPs it lists and implies nothing
// about others.
inline std::vector<uint8_t> RouterPSNP(int level, const lisis::SystemID& router,
                                       const std::vector<lisis::SNPEntry>& entries,
                                       const lisis::Authenticator* auth = nullptr) {
  lisis::PSNP p;
  p.Level = level;
  p.SourceID = lisis::NodeID{router, 0};
  p.Entries = entries;
  return Marshal([&](std::span<uint8_t> b) { return lisis::MarshalPSNP(b, p); }, auth);
}

// Gives the entry for an LSP still in encoded form, ready for RouterCSNP or RouterPSNP. If the
// bytes do not parse, the test is marked as failed and a default entry comes back.
inline lisis::SNPEntry EntryOfBytes(std::span<const uint8_t> lsp) {
  auto parsed = lisis::ParseLSP(lsp);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? lisis::EntryOf(*parsed) : lisis::SNPEntry{};
}

// The PDU type is the low five bits of the fifth header byte; 0x14 gives 20, a level-2 LSP. Input
// too short to hold it gives 0, which is no IS-IS PDU type.
inline uint8_t TypeOf(std::span<const uint8_t> pdu) { return pdu.size() > 4 ? (pdu[4] & 0x1f) : 0; }

// The value of one sample of the default registry, or -1 when absent.
inline double MetricValue(const std::string& name, const std::string& collector_id,
                          const std::string& extra_label = "") {
  std::string text = metrics::DefaultRegistry().Expose();
  size_t pos = 0;
  // The brace stops `name` from matching a longer name that merely begins with it. Samples without
  // labels are therefore not found.
  while ((pos = text.find(name + "{", pos)) != std::string::npos) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    // Moves on to the end of this line before the filters run, so that `continue` cannot find the
    // same sample again.
    pos = eol;
    // The closing quote is part of the search text, so collector "c1" does not match "c10".
    if (line.find("collector_id=\"" + collector_id + "\"") == std::string::npos) continue;
    if (!extra_label.empty() && line.find(extra_label) == std::string::npos) continue;
    // The first sample that passes the filters wins, and its value is what follows the last space.
    // Where several samples share the collector ID, `extra_label` picks one.
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

}  // namespace lantix::collector::isisc::testing
