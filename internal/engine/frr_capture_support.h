// Test support: the link-state databases of the frr lab (testdata/frr) rebuilt from its
// captures, for the tests that turn them into stored graphs through a running engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/packet.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/packet.h"
#include "internal/testutil/captures/captures.h"

namespace lantix::engine::testing {

// A logger that keeps only errors, for the databases rebuilt from captures.
inline logging::Logger CaptureErrorsOnlyLogger() {
  logging::Options opts;
  opts.level = logging::Level::kError;
  return logging::Logger(opts);
}

// The OSPFv2 database at the end of a capture; the clock follows the frames.
inline std::unique_ptr<ospf::v2::LSDB> OSPFv2DatabaseFrom(const std::string& file) {
  namespace cap = ::lantix::testutil::captures;
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  Time start = frames && !frames->empty() ? frames->front().timestamp : Time(std::chrono::seconds(1700000000));
  auto clock = std::make_shared<lantix::FakeClock>(start);
  ospf::v2::LSDBOptions opts;
  opts.clock = clock;
  auto db = ospf::v2::NewLSDB(CaptureErrorsOnlyLogger(), opts);
  if (!frames) return db;
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 4) continue;
    clock->Advance(f.timestamp - clock->Now());
    auto lsu = ospf::v2::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    for (const auto& lsa : lsu->LSAs) db->Install(lsa);
  }
  return db;
}

// The OSPFv3 database at the end of a capture.
inline std::unique_ptr<ospf::v3::LSDB> OSPFv3DatabaseFrom(const std::string& file) {
  namespace cap = ::lantix::testutil::captures;
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  auto clock = std::make_shared<lantix::FakeClock>(Time(std::chrono::seconds(1700000000)));
  auto db = ospf::v3::NewLSDB(CaptureErrorsOnlyLogger(), ospf::v3::LSDBOptions{.clock = clock});
  if (!frames) return db;
  for (const auto& f : *frames) {
    auto p = cap::OSPFPayload(f);
    if (!p || p->source.version != 6) continue;
    auto lsu = ospf::v3::ParseLSUpdate(p->payload);
    if (!lsu) continue;
    clock->Advance(std::chrono::seconds(2));  // past the arrival-rate rule, keeping the order
    for (auto lsa : lsu->body.LSAs) db->Install(lsa);
  }
  return db;
}

// One IS-IS level's database at the end of a capture.
inline std::unique_ptr<isis::LSDB> ISISDatabaseFrom(const std::string& file, int level) {
  namespace cap = ::lantix::testutil::captures;
  auto db = isis::NewLSDB(CaptureErrorsOnlyLogger());
  auto frames = cap::ReadPcap(cap::FrrFixture(file));
  EXPECT_TRUE(frames) << file << ": " << (frames ? "" : frames.error().message());
  if (!frames) return db;
  for (const auto& f : *frames) {
    auto pdu = cap::ISISPayload(f);
    if (!pdu) continue;
    auto type = isis::PDUType(pdu->pdu);
    if (type != isis::kPDUTypeL1LSP && type != isis::kPDUTypeL2LSP) continue;
    auto lsp = isis::ParseLSP(pdu->pdu);
    if (lsp && lsp->Level == level) db->Install(*lsp);
  }
  return db;
}

// The IS-IS levels the frr lab's captures hold: the capture, the level, the area name.
struct ISISCaptureLevel {
  const char* file;
  int level;
  const char* area;
};
inline constexpr ISISCaptureLevel kISISCaptureLevels[] = {
    {"isis-r1-r2.pcap", 1, "level-1:49.0001"},
    {"isis-r2-r3.pcap", 2, "level-2"},
    {"isis-r3-r4.pcap", 1, "level-1:49.0002"},
};

}  // namespace lantix::engine::testing
