/*
 * Walks the LSP summary and LSP TLV tables over SNMP, joins their rows by lspKey and decides for
 * each level whether the result may be used. DiscoverISISLSDB runs the steps in order: summary,
 * TLVs, cross-check, verdicts, rebuild. A problem met in a walk does not end the run; it is filed
 * as a reason string in an isisLSDBIntegrity, and a single reason on a level, or a global one, is
 * enough to drop that level's database at the end. Walk callbacks fill shared maps behind a mutex,
 * and those maps are read without it only after doParallelWalk has returned.
 */
#include "internal/isissnmp/lsdb.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/parallel.h"

namespace lantix::isissnmp {

namespace lg = logging;
using snmp::client::SNMPClient;
using snmp::client::Varbind;
namespace ber = snmp::client::ber;

std::vector<std::string> isisLSDBIntegrity::reasons(int level) const {
  std::set<std::string> all = global;
  // find adds no empty entry for a level without reasons. Since the union is a set, a reason filed
  // both globally and on the level shows up once.
  if (auto it = levels.find(level); it != levels.end()) all.insert(it->second.begin(), it->second.end());
  return {all.begin(), all.end()};
}

void isisLSDBIntegrity::fileWalk(int target, const std::string& reason) {
  if (target == 1 || target == 2) levels[target].insert(reason);
  else global.insert(reason);
}

void isisLSDBIntegrity::fileIndex(int target, int indexed, const std::string& reason) {
  if (target == 1 || target == 2) levels[target].insert(reason);
  else if (indexed == 1 || indexed == 2) levels[indexed].insert(reason);
  else global.insert(reason);
}

// Reads the level from the first arc after the column, for rows whose full index was rejected.
// Gives 0 when the OID is not below the column or the arc is neither 1 nor 2.
int indexedOIDLevel(std::string_view oid, std::string_view column) {
  // The dot check keeps longer sibling arcs out: with column ".1.2", ".1.2.2.5" passes and gives
  // 2, while ".1.23.1" has a '3' where the dot must be and gives 0. The size test comes first so
  // that the index into oid stays in range.
  if (oid.size() <= column.size() + 1 || oid.substr(0, column.size()) != column || oid[column.size()] != '.') return 0;
  auto rest = oid.substr(column.size() + 1);
  auto arc = rest.substr(0, rest.find('.'));
  if (arc == "1") return 1;
  if (arc == "2") return 2;
  return 0;
}

namespace {

lspKey keyOf(const LSPIndex& i) { return lspKey{i.Level, i.SystemID, i.Pseudonode, i.Fragment}; }

// Adapts a callback without a result to walkTask. It reports Ok for every row, so a bad row can be
// filed as a reason but cannot end the walk.
snmp::walkTask task(std::string oid, std::function<void(const Varbind&)> fn) {
  return snmp::walkTask{std::move(oid), [fn = std::move(fn)](const Varbind& vb) -> Status {
                          fn(vb);
                          return Ok();
                        }};
}

// Gives the session another timeout and retry count for one scope and puts the old values back on
// the way out. A client that is not a Session leaves s null, and then both ends do nothing. The
// client must outlive the guard.
struct TimeoutGuard {
  snmp::client::Session* s = nullptr;
  std::chrono::milliseconds timeout{0};
  int retries = 0;
  TimeoutGuard(SNMPClient& c, std::chrono::milliseconds t, int r) : s(dynamic_cast<snmp::client::Session*>(&c)) {
    if (!s) return;
    timeout = s->Timeout(), retries = s->Retries();
    s->SetTimeout(t), s->SetRetries(r);
  }
  ~TimeoutGuard() {
    if (s) s->SetTimeout(timeout), s->SetRetries(retries);
  }
};

}  // namespace

bool ProbeLSDBTable(const Context& ctx, SNMPClient& c, const isisOIDSet& ois) {
  TimeoutGuard guard(c, std::chrono::seconds(5), 1);
  bool seen = false;
  (void)c.BulkWalk(ctx, isisColumnOID(ois.LSPTLV, 4), [&](const Varbind& vb) -> Status {
    // A no-such marker is an answer but not a row, so it does not count as the table being there.
    if (vb.Type != ber::kNoSuchObject && vb.Type != ber::kNoSuchInstance) {
      seen = true;
      return Fail(Code::kCanceled, "LSP TLV table present");  // stops the walk
    }
    return Ok();
  });
  // The walk's own status is discarded because stopping at the first row also ends it with an
  // error. A walk that fails before its first row therefore reads as false too.
  return seen;
}

// Four column walks run in parallel and each fills its own field of a shared row, in whatever
// order the answers come; the bits in columns record which fields arrived.
lspSummaryWalk walkLSPSummaryTable(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, int level,
                                   const lg::Logger& log) {
  lspSummaryWalk w;
  std::mutex mu;
  struct Col {
    int n;
    uint8_t bit;
  };
  // One bit per column, so a full row adds up to 1 + 2 + 4 + 8 = 15.
  const Col cols[] = {{3, 1}, {5, 2}, {6, 4}, {8, 8}};
  std::vector<snmp::walkTask> tasks;
  std::vector<std::string> scoped;
  for (const auto& col : cols) {
    std::string oid = isisColumnOID(ois.LSPSummary, col.n);
    scoped.push_back(scopedISISColumnOID(oid, level));
    // oid and col are copied because they end with the loop pass while the callback runs later;
    // what is captured by reference lasts until this function returns. The index is parsed against
    // the unscoped oid, since the level arc is part of the index.
    tasks.push_back(task(scoped.back(), [&, oid, col](const Varbind& vb) {
      LSPIndex idx;
      std::lock_guard lock(mu);
      // In a scoped walk a row of the other level is treated like an unreadable index: filed as a
      // reason and not stored.
      if (!extractLSPSummaryIndex(vb.Name, oid, idx) || ((level == 1 || level == 2) && idx.Level != level)) {
        w.integrity.fileIndex(level, indexedOIDLevel(vb.Name, oid), "summary_invalid_index");
        return;
      }
      auto& row = w.rows[keyOf(idx)];
      uint64_t v = static_cast<uint64_t>(snmp::snmpInt(vb.Val));
      switch (col.n) {
        case 3: row.seqNumber = static_cast<uint32_t>(v); break;
        case 5: row.checksum = static_cast<uint16_t>(v); break;
        case 6: row.lifetime = static_cast<uint16_t>(v); break;
        default: row.attributes = static_cast<uint8_t>(v);
      }
      row.columns |= col.bit;
    }));
  }
  auto errs = snmp::doParallelWalk(ctx, c, tasks);
  bool failed = false;
  for (size_t i = 0; i < errs.size(); ++i) {
    // scoped was filled in the same order as tasks, so i also names the OID whose walk failed.
    if (!errs[i]) continue;
    failed = true;
    log.Warn("SNMP LSP summary walk failed", {lg::Err(*errs[i]), lg::String("oid", scoped[i])});
  }
  if (failed) w.integrity.fileWalk(level, "summary_walk_failed");
  for (const auto& [k, r] : w.rows) {
    // A row that got only sequence and checksum has columns 3. It marks its level but stays in
    // rows, so it still counts in LSPCount.
    if (r.columns != 15) w.integrity.levels[k.level].insert("summary_incomplete_columns");
  }
  if (w.rows.empty()) w.integrity.fileWalk(level, "empty_summary");
  return w;
}

namespace {

// One reason of either kind makes the level truncated. The count covers summary rows, whether or
// not their TLVs were found.
isisLSDBLevelVerdict judge(const isisLSDBIntegrity& in, int level, const std::map<lspKey, lspSummaryData>& rows) {
  isisLSDBLevelVerdict v;
  v.Reasons = in.reasons(level);
  v.Truncated = !v.Reasons.empty();
  for (const auto& [k, _] : rows) v.LSPCount += k.level == level;
  return v;
}

}  // namespace

bool sameLSPSequenceNumbers(const std::map<lspKey, lspSummaryData>& last,
                            const std::map<lspKey, lspSummaryData>& now) {
  // With equal sizes, finding each new key in the old map proves that both hold the same keys, so
  // a vanished LSP is noticed too. Checksum, lifetime and attributes are not compared.
  if (last.empty() || last.size() != now.size()) return false;
  for (const auto& [k, r] : now) {
    auto it = last.find(k);
    if (it == last.end() || it->second.seqNumber != r.seqNumber) return false;
  }
  return true;
}

// Judges a summary alone, without any TLV walk. A level with neither rows nor reasons gets no
// entry.
std::map<int, isisLSDBLevelVerdict> completeness(const lspSummaryWalk& w) {
  std::set<int> levels;
  for (const auto& [k, _] : w.rows) levels.insert(k.level);
  for (const auto& [lv, s] : w.integrity.levels) {
    if (!s.empty()) levels.insert(lv);
  }
  // A global reason cannot be pinned to one level, so both are judged even if neither has a row.
  if (!w.integrity.global.empty()) levels.insert({1, 2});
  std::map<int, isisLSDBLevelVerdict> out;
  for (int lv : levels) out[lv] = judge(w.integrity, lv, w.rows);
  return out;
}

TLVWalk walkLSPTLVTable(const Context& ctx, SNMPClient& c, const isisOIDSet& ois, int level, const lg::Logger& log) {
  struct tlvParts {
    bool hasType = false;
    uint8_t tlvType = 0;
    bool hasValue = false;
    std::string tlvValue;
  };
  TLVWalk out;
  std::mutex mu;
  // Type and value of one TLV come from two separate walks, so the halves meet here under LSP key
  // and TLV index.
  std::map<lspKey, std::map<int, tlvParts>> parts;
  const std::string typeCol = isisColumnOID(ois.LSPTLV, 4), valueCol = isisColumnOID(ois.LSPTLV, 6);
  std::vector<std::string> scoped = {scopedISISColumnOID(typeCol, level), scopedISISColumnOID(valueCol, level)};
  auto handler = [&](const std::string& col, bool isType) {
    // col and isType are copied because the returned callback outlives this call of handler.
    return [&, col, isType](const Varbind& vb) {
      LSPIndex idx;
      std::lock_guard lock(mu);
      if (!extractLSPTLVIndex(vb.Name, col, idx) || ((level == 1 || level == 2) && idx.Level != level)) {
        out.integrity.fileIndex(level, indexedOIDLevel(vb.Name, col), "tlv_invalid_index");
        return;
      }
      auto& p = parts[keyOf(idx)][idx.TLVIndex];
      if (isType) {
        p.hasType = true, p.tlvType = static_cast<uint8_t>(snmp::snmpInt(vb.Val));
      } else {
        p.hasValue = true, p.tlvValue = std::string(snmp::snmpBytes(vb.Val));
      }
    };
  };
  std::vector<snmp::walkTask> tasks = {task(scoped[0], handler(typeCol, true)), task(scoped[1], handler(valueCol, false))};
  auto errs = snmp::doParallelWalk(ctx, c, tasks);
  bool failed = false;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    failed = true;
    log.Warn("SNMP LSP TLV walk failed", {lg::Err(*errs[i]), lg::String("oid", scoped[i])});
  }
  if (failed) out.integrity.fileWalk(level, "tlv_walk_failed");
  for (auto& [k, byIndex] : parts) {
    std::vector<lspTLVRow> kept;
    for (auto& [ti, p] : byIndex) {
      if (!p.hasType || !p.hasValue) {
        out.integrity.levels[k.level].insert("tlv_incomplete_columns");
        continue;
      }
      // The length of a TLV is one octet, so 255 bytes is the most a value can have; one of 256
      // marks the level and is left out.
      if (p.tlvValue.size() > 255) {
        out.integrity.levels[k.level].insert("tlv_invalid_value");
        continue;
      }
      kept.push_back(lspTLVRow{ti, p.tlvType, std::move(p.tlvValue)});
    }
    // An LSP with no usable TLV gets no entry at all, which lets DiscoverISISLSDB notice it as a
    // summary row without TLVs.
    if (!kept.empty()) out.rows[k] = std::move(kept);
  }
  return out;
}

// Goes by the summary: a summary row without TLVs is skipped, and TLVs without a summary row are
// ignored. Completeness is not judged here, so the caller has to drop truncated levels.
BuiltLSDBs BuildLSDBFromWalkData(const std::map<lspKey, lspSummaryData>& summary,
                                 const std::map<lspKey, std::vector<lspTLVRow>>& tlvs, const lg::Logger& log) {
  BuiltLSDBs out{isis::NewLSDB(log), isis::NewLSDB(log)};
  int n1 = 0, n2 = 0;
  for (const auto& [k, s] : summary) {
    auto it = tlvs.find(k);
    if (it == tlvs.end()) continue;
    std::vector<const lspTLVRow*> rows;
    rows.reserve(it->second.size());
    for (const auto& r : it->second) rows.push_back(&r);
    // The input is const, so pointers are sorted instead of rows. TLVs then follow their index
    // whatever order the caller had them in.
    std::sort(rows.begin(), rows.end(), [](const lspTLVRow* a, const lspTLVRow* b) { return a->tlvIndex < b->tlvIndex; });
    isis::LSP lsp;
    lsp.TLVs.reserve(rows.size());
    for (const auto* r : rows) {
      // These two types never reach the rebuilt LSP. The checksum below is the one the device
      // reported and is not recomputed over the TLVs that remain.
      if (r->tlvType == 10 || r->tlvType == 133) continue;
      if (r->tlvValue.size() > 255) {
        log.Warn("dropping over-long IS-IS TLV from the SNMP LSDB walk",
                 {lg::Int("level", k.level), lg::Int("tlv_type", r->tlvType), lg::Int("length", r->tlvValue.size())});
        continue;
      }
      isis::TLV t;
      t.Type = r->tlvType;
      t.Length = static_cast<uint8_t>(r->tlvValue.size());
      t.Value.assign(r->tlvValue.begin(), r->tlvValue.end());
      lsp.TLVs.push_back(std::move(t));
    }
    lsp.Level = k.level;
    lsp.RemainingLifetime = s.lifetime;
    lsp.LSPID.SystemID.Bytes = k.sysID;
    lsp.LSPID.PseudonodeID = k.pseudonodeID;
    lsp.LSPID.Fragment = k.fragment;
    lsp.SeqNumber = s.seqNumber;
    lsp.Checksum = s.checksum;
    // The attribute octet is split by bit position. 0x8F gives PBit true, ATTBits (0x8F >> 3) &
    // 0x0F = 1, OLBit true and ISType 3.
    lsp.PBit = (s.attributes & 0x80) != 0;
    lsp.ATTBits = (s.attributes >> 3) & 0x0F;
    lsp.OLBit = (s.attributes & 0x04) != 0;
    lsp.ISType = s.attributes & 0x03;
    if (k.level == 2) {
      n2 += out.L2->Install(lsp);
    } else {
      n1 += out.L1->Install(lsp);
    }
  }
  // A level with nothing installed goes back as null, not as an empty database.
  if (n1 == 0) out.L1.reset();
  if (n2 == 0) out.L2.reset();
  return out;
}

// A summary passed in should have been walked for the same target. With target 1, live level-2
// rows in it would find no TLVs and file a reason on level 2.
Result<LSDBWalkResult> DiscoverISISLSDB(const Context& ctx, SNMPClient& c, const isisOIDSet& ois,
                                        const lspSummaryWalk* summary, int level, const lg::Logger& log) {
  if (level < 0 || level > 2) return Fail(Code::kInvalid, fmt::format("invalid IS-IS LSDB target level {}", level));
  const auto start = std::chrono::steady_clock::now();
  lspSummaryWalk own;
  if (summary) {
    log.Debug("using pre-walked LSP summary", {lg::Int("lsp_count", summary->rows.size())});
  } else {
    if (ctx.Done()) return Fail(ctx.Err().error());
    own = walkLSPSummaryTable(ctx, c, ois, level, log);
    summary = &own;
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  auto tlv = walkLSPTLVTable(ctx, c, ois, level, log);
  isisLSDBIntegrity in = summary->integrity;
  in.global.insert(tlv.integrity.global.begin(), tlv.integrity.global.end());
  for (const auto& [lv, s] : tlv.integrity.levels) in.levels[lv].insert(s.begin(), s.end());
  for (const auto& [k, s] : summary->rows) {
    // A row with lifetime 0 may lack TLVs without harm to the level; only a live LSP without them
    // counts as a gap.
    if (s.lifetime > 0 && !tlv.rows.contains(k)) in.levels[k.level].insert("summary_without_tlv");
  }
  for (const auto& [k, _] : tlv.rows) {
    if (!summary->rows.contains(k)) in.levels[k.level].insert("tlv_without_summary");
  }
  if (summary->rows.empty()) in.fileWalk(level, "empty_summary");
  std::set<int> judged;
  // The target gets a verdict even when no row and no reason mentions it.
  if (level == 1 || level == 2) judged.insert(level);
  for (const auto& [k, _] : summary->rows) judged.insert(k.level);
  for (const auto& [lv, s] : in.levels) {
    if (!s.empty()) judged.insert(lv);
  }
  if (!in.global.empty()) {
    if (level == 0) judged.insert({1, 2});
    else judged.insert(level);
  }
  LSDBWalkResult res;
  for (int lv : judged) res.Verdicts[lv] = judge(in, lv, summary->rows);
  auto built = BuildLSDBFromWalkData(summary->rows, tlv.rows, log);
  res.L1 = std::move(built.L1), res.L2 = std::move(built.L2);
  auto truncated = [&](int lv) {
    // find, not operator[], so that asking about a level does not add a verdict for it.
    auto it = res.Verdicts.find(lv);
    return it != res.Verdicts.end() && it->second.Truncated;
  };
  // A database goes when its level was not asked for or is truncated; the other level is
  // unaffected.
  if (level == 1 || truncated(2)) res.L2.reset();
  if (level == 2 || truncated(1)) res.L1.reset();
  auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (!truncated(1) && !truncated(2)) {
    log.Debug("IS-IS LSDB walk completeness evaluated",
              {lg::Int("summary_lsps", summary->rows.size()), lg::Int("tlv_lsps", tlv.rows.size()),
               lg::Bool("l1_truncated", false), lg::Bool("l2_truncated", false), lg::Duration("duration", dur)});
  } else {
    log.Warn("IS-IS LSDB walk completeness evaluated",
             {lg::Int("summary_lsps", summary->rows.size()), lg::Int("tlv_lsps", tlv.rows.size()),
              lg::String("l1_reasons", fmt::format("{}", fmt::join(in.reasons(1), ","))),
              lg::String("l2_reasons", fmt::format("{}", fmt::join(in.reasons(2), ","))), lg::Duration("duration", dur)});
  }
  return res;
}

}  // namespace lantix::isissnmp
