// The lab's captured LSPs as a router's LSP tables, for the LSDB-mode tests.
#pragma once

#include <gtest/gtest.h>

#include "internal/isis/pdu.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/testutil/captures/captures.h"

namespace lantix::isissnmp::lsdbtesting {

using namespace lantix::isissnmp::testing;
namespace cap = testutil::captures;

inline logging::Logger Quiet() { return logging::Logger(logging::Options{.level = logging::Level::kError}); }

// The newest copy of every LSP of `level` in a capture of the lab.
inline std::unique_ptr<isis::LSDB> Captured(const std::string& pcap, int level) {
  auto db = isis::NewLSDB(Quiet());
  auto frames = cap::ReadPcap(cap::FrrFixture(pcap));
  EXPECT_TRUE(frames) << pcap;
  if (!frames) return db;
  for (const auto& f : *frames) {
    auto pdu = cap::ISISPayload(f);
    if (!pdu) continue;
    auto lsp = isis::ParseLSP(pdu->pdu);
    if (lsp && lsp->Level == level) db->Install(*lsp);
  }
  return db;
}

// The captured database as a walk must rebuild it: authentication TLVs gone, no raw
// bytes or PDU length.
struct Fact {
  std::string id;
  uint32_t seq;
  uint16_t checksum;
  bool p, ol;
  uint8_t att, is_type;
  std::vector<isis::TLV> tlvs;
  bool operator==(const Fact&) const = default;
};
inline std::vector<Fact> Facts(const isis::LSDB& db) {
  std::vector<Fact> out;
  for (const auto& e : db.GetAll()) {
    const auto& l = e.LSP;
    Fact f{l.LSPID.String(), l.SeqNumber, l.Checksum, l.PBit, l.OLBit, l.ATTBits, l.ISType, {}};
    for (const auto& t : l.TLVs) {
      if (t.Type != 10 && t.Type != 133) f.tlvs.push_back(t);
    }
    out.push_back(std::move(f));
  }
  return out;
}

inline std::string Describe(const std::vector<Fact>& facts) {
  std::string out;
  for (const auto& f : facts) {
    out += fmt::format("  {} seq {:x} ck {:x} p{} ol{} att{} is{}:", f.id, f.seq, f.checksum, f.p, f.ol, f.att, f.is_type);
    for (const auto& t : f.tlvs) out += fmt::format(" {}/{}/{}", t.Type, t.Length, t.Value.size());
    out += "\n";
  }
  return out;
}

inline std::unique_ptr<isis::LSDB> WithoutAuth(const isis::LSDB& db) {
  auto out = isis::NewLSDB(Quiet());
  for (auto e : db.GetAll()) {
    std::erase_if(e.LSP.TLVs, [](const isis::TLV& t) { return t.Type == 10 || t.Type == 133; });
    e.LSP.Raw.clear();
    out->Install(e.LSP);
  }
  return out;
}

inline const isisOIDSet kStd = stdISISOIDs();

// r2 of the lab: level 1-2 in 49.0001, its level-1 LSPs from the r1-r2 capture and
// its level-2 LSPs from the r2-r3 capture.
struct R2 {
  std::unique_ptr<isis::LSDB> l1 = Captured("isis-r1-r2.pcap", 1);
  std::unique_ptr<isis::LSDB> l2 = Captured("isis-r2-r3.pcap", 2);
  std::vector<MIBRow> Rows(const isisOIDSet& o = kStd, uint32_t bump = 0, int64_t spf = 9) const {
    auto rows = SeedRows(o, Bytes({0, 0, 0, 0, 0, 2}), 3, 0, spf);
    for (const auto* db : {l1.get(), l2.get()}) {
      auto more = LSPRows(*db, o, bump);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
  }
};

}  // namespace lantix::isissnmp::lsdbtesting
